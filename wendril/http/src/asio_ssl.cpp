// Boost.Asio's compiled SSL part (the tree builds Asio with
// BOOST_ASIO_SEPARATE_COMPILATION; common/src/asio.cpp holds the rest). Only
// this folder uses Asio's SSL streams, so it lives here, once.
#include <boost/asio/ssl/impl/src.hpp>
