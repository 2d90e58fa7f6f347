// A value behind a mutex that is marked poisoned when an exception unwinds
// through a section holding it. Once poisoned, every later lock fails with the
// slot's own text and the value is left as it was.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "keyring/error.hpp"

namespace keyring::tpm {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(const Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        const Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit Guarded(std::string poison_text, T value = T{})
        : poison_text_(std::move(poison_text)), value_(std::move(value)) {}

    tl::expected<Lock, KeyringError> lock() const {
        Lock lock(*this);
        if (poisoned_) return tl::unexpected(KeyringError::HardwareError{poison_text_});
        return lock;
    }

    // For teardown, when no other thread can hold the lock any more.
    T& unguarded() const noexcept { return value_; }

private:
    std::string poison_text_;
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    mutable T value_;
};

}  // namespace keyring::tpm
