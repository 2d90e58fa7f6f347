// The errors the engine's trace reads, analytics and maintenance answer with.
// Each is a common::ErrorCases holder whose kinds are the codes the bindings
// raise ("read_invalid_argument", "caller_admission_failed",
// "maintenance_backend", ...); the storage behind the engine builds them, and
// the binding layer's error mapping picks each one's Python class.
//
//   ScopedReadError e = ReadErrorCases::InvalidCursor{"bad base64"};
//   e.kind();     // "read_invalid_cursor"
//   e.message();  // "invalid cursor: bad base64"
//
// Values: each case owns its texts. Safe from any thread like any value.
#pragma once

#include <string>
#include <string_view>

#include "common/error_cases.hpp"
#include "common/export.hpp"
#include "common/result.hpp"
#include "daskor/errors.hpp"

namespace daskor {

// ---------------------------------------------------------------------------
// The scoped trace reads and the directory's listings behind caller admission.

struct ReadErrorCases {
  struct InvalidArgument {
    static constexpr std::string_view kind = "read_invalid_argument";
    std::string text;
    std::string message() const;  // "invalid argument: {}"
  };
  struct InvalidCursor {
    static constexpr std::string_view kind = "read_invalid_cursor";
    std::string text;
    std::string message() const;  // "invalid cursor: {}"
  };
  struct Backend {
    static constexpr std::string_view kind = "read_backend";
    std::string text;
    std::string message() const;  // "backend: {}"
  };
  struct ScopeRefused {
    static constexpr std::string_view kind = "read_scope_refused";
    ScopeRefusalReason reason;
    std::string message() const;  // "scope refused: {}"
  };
  // The directory could not say who the caller is.
  struct AdmissionFailed {
    static constexpr std::string_view kind = "caller_admission_failed";
    std::string detail;
    // "caller admission resolution failed: admission resolution failed: {}"
    std::string message() const;
  };
};

class VISTREL_EXPORT ScopedReadError
    : public ReadErrorCases,
      public common::ErrorCases<ReadErrorCases::InvalidArgument, ReadErrorCases::InvalidCursor, ReadErrorCases::Backend,
                                ReadErrorCases::ScopeRefused, ReadErrorCases::AdmissionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using ScopedRead = common::Result<T, ScopedReadError>;

// ---------------------------------------------------------------------------
// The analytics and statistics reads.

struct AnalyticsErrorCases {
  // A statement, its binding or one of its rows failed.
  struct Backend {
    static constexpr std::string_view kind = "read_backend";
    std::string detail;
    std::string message() const { return detail; }
  };
  // The directory could not say who the caller is; the text is the read
  // API's ("caller admission resolution failed: ...").
  struct AdmissionFailed {
    static constexpr std::string_view kind = "caller_admission_failed";
    std::string text;
    std::string message() const { return text; }
  };
};

class VISTREL_EXPORT AnalyticsError
    : public AnalyticsErrorCases,
      public common::ErrorCases<AnalyticsErrorCases::Backend, AnalyticsErrorCases::AdmissionFailed> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using AnalyticsResult = common::Result<T, AnalyticsError>;

// ---------------------------------------------------------------------------
// The maintenance runs (archive, vacuum, the periodic pass).

struct MaintenanceErrorCases {
  struct Backend {
    static constexpr std::string_view kind = "maintenance_backend";
    std::string detail;           // the step's label, ": " and the cause
    std::string message() const;  // "backend: {}"
  };
  struct InvalidArgument {
    static constexpr std::string_view kind = "maintenance_invalid_argument";
    std::string detail;
    std::string message() const;  // "invalid argument: {}"
  };
  struct Internal {
    static constexpr std::string_view kind = "maintenance_internal";
    std::string detail;
    std::string message() const;  // "internal: {}"
  };
};

class VISTREL_EXPORT MaintenanceError
    : public MaintenanceErrorCases,
      public common::ErrorCases<MaintenanceErrorCases::Backend, MaintenanceErrorCases::InvalidArgument,
                                MaintenanceErrorCases::Internal> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using MaintenanceResult = common::Result<T, MaintenanceError>;

}  // namespace daskor
