#pragma once
// The Python binding layer, all parts but pyffi/wait.hpp (which brings in the
// runtime and Boost.Asio; the modules that wait on the runtime include it).
//
// An umbrella include; the ownership and thread-safety of each part are in its
// own header.

#include "pyffi/args.hpp"
#include "pyffi/callable.hpp"
#include "pyffi/capsule.hpp"
#include "pyffi/classes.hpp"
#include "pyffi/convert.hpp"
#include "pyffi/errors.hpp"
#include "pyffi/exceptions.hpp"
#include "pyffi/fault.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/module.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"
