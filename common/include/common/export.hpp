#pragma once

// VISTREL_EXPORT marks what libvistrel.so offers the binaries that load it:
// the Python extension modules, the binding layer (libvistrel_python.so)
// and, later, hosts of the C ABI. Every component library is compiled with
// hidden visibility, so anything else stays inside libvistrel.
//
// Mark a declaration when code outside libvistrel calls it (the linker of
// that binary reports the missing symbol otherwise): a free function, a
// member function, or a whole class (its out-of-line members, vtable and
// type information). Mark, too, any mutable state that inline code in a
// public header reaches (an inline variable, say): unmarked, every binary
// that compiles that inline code would hold its own copy of it, so the
// process would no longer have exactly one.
//
// Used on declarations only, in public headers; harmless where the
// consumer is statically linked (tests, benchmarks).

#define VISTREL_EXPORT __attribute__((visibility("default")))
