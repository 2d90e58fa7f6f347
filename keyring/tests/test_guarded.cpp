/*
 * Pins when a Guarded slot becomes poisoned: an exception that leaves a section holding the lock
 * closes the slot for good, while one already in flight when the lock was taken does not.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/tpm/guarded.hpp"

namespace keyring::tpm {
namespace guarded_test {

TEST(GuardedTest, ExceptionWhileHeldPoisonsTheSlotForGood) {
    Guarded<int> slot("Key handle lock poisoned", 1);
    {
        auto lock = slot.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
    }
    EXPECT_EQ(**slot.lock(), 2) << "a normal release leaves the slot usable";

    try {
        auto lock = slot.lock();
        **lock = 3;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    // Two attempts show that reporting the poisoning does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto lock = slot.lock();
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message(), "Hardware security error: Key handle lock poisoned");
    }
    // Bypasses the lock, so the value can still be read after poisoning; it is 3 because the write
    // before the throw is not rolled back.
    EXPECT_EQ(slot.unguarded(), 3) << "the value is left as the failed section made it";
}

TEST(GuardedTest, LockTakenDuringUnwindingIsNotPoisonedByThatException) {
    Guarded<int> slot("Context lock poisoned");
    struct TakesLockInDestructor {
        Guarded<int>& slot;
        // Runs while the exception is in flight. A lock that merely asked on release whether an
        // exception is active would poison the slot here, although this section itself succeeds.
        ~TakesLockInDestructor() {
            auto lock = slot.lock();
            if (lock) **lock = 9;
        }
    };
    try {
        TakesLockInDestructor guard{slot};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    auto lock = slot.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(**lock, 9);
}

}  // namespace guarded_test
}  // namespace keyring::tpm
