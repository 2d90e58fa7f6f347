/*
 * Turns each error case into one line of text: a fixed prefix for the kind of failure, then the
 * detail string or the wrapped error's own message.
 */
#include "telvane_std/error.hpp"

namespace telvane_std {

std::string error::Io::message() const { return "I/O error: " + code.message(); }
std::string error::Config::message() const { return "configuration error: " + detail; }
std::string error::Storage::message() const { return "storage error: " + detail; }
std::string error::Serialization::message() const { return "serialization error: " + detail; }
// Has no detail to add: Driver::Core::take_place returns this same case for a loop that does not
// run and for a requested stop.
std::string error::NotRunning::message() const { return "node event loop is not running"; }
std::string error::Announce::message() const { return "announce error: " + error.message(); }
std::string error::Send::message() const { return "send error: " + error.message(); }
std::string error::Link::message() const { return "link error: " + error.message(); }
std::string error::Resource::message() const { return "resource error: " + error.message(); }
std::string error::Request::message() const { return "request error: " + error.message(); }
std::string Error::message() const { return common::case_message(*this); }

}  // namespace telvane_std
