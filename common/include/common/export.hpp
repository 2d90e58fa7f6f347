#pragma once

// VISTREL_EXPORT marks what libvistrel.so offers the binaries that load it:
// the Python extension modules, the binding layer (libvistrel_python.so)
// and, later, hosts of the C ABI. Every component library is compiled with
// hidden visibility, so anything else stays inside libvistrel.
//
// Mark a declaration when code outside libvistrel calls it (the linker of
// that binary reports the missing symbol otherwise): a free function, a
// member function, or a whole class (its out-of-line members, vtable and
// type information).
//
// Mutable state that inline code in a public header reaches must not be an
// inline variable (or a static member of a template, or a static local of an
// inline function): each binary that compiles that code defines its own
// copy, and a Python module, which exports nothing but its init function
// (cmake/vistrel.cmake), would keep using that copy. Declare it `extern` and
// marked in the header, and define it once in libvistrel
// (common::log::detail::max_level is one).
//
// Used on declarations only, in public headers; harmless where the
// consumer is statically linked (tests, benchmarks).
//
// A macro only; nothing owned, nothing shared.

#define VISTREL_EXPORT __attribute__((visibility("default")))

// Keeps one member of a marked class out of the export table: for private
// helpers that only the library's own sources call (no inline code of a
// header may call one, or a module compiling that code could not link).
#define VISTREL_LOCAL __attribute__((visibility("hidden")))
