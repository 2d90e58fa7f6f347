#pragma once
// The Python binding layer, all parts.

#include "pyffi/args.hpp"
#include "pyffi/callable.hpp"
#include "pyffi/capsule.hpp"
#include "pyffi/classes.hpp"
#include "pyffi/convert.hpp"
#include "pyffi/exceptions.hpp"
#include "pyffi/fault.hpp"
#include "pyffi/gil.hpp"
#include "pyffi/module.hpp"
#include "pyffi/ref.hpp"
#include "pyffi/result.hpp"
