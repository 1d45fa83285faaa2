/*
 * Checks that a reference-counted object is deleted exactly once, when its last reference goes.
 * Tracked objects add to a counter of the test's on destruction, so the tests can see when
 * deletion happens while references are copied, moved, released by hand or passed between threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {
namespace {

// The protected destructor keeps callers from deleting an object directly, which leaves Release()
// as the way out. The counter belongs to the test and must outlive the object.
class Tracked : public RefCountInterface {
public:
    Tracked(int value, int* destroyed) : value(value), destroyed_(destroyed) {}
    int value;

protected:
    ~Tracked() override { ++*destroyed_; }

private:
    int* destroyed_;
};

TEST(RefCount, LastReferenceDeletes) {
    int destroyed = 0;
    {
        scoped_refptr<Tracked> a = make_ref_counted<Tracked>(7, &destroyed);
        EXPECT_EQ(a->value, 7);
        scoped_refptr<Tracked> b = a;
        scoped_refptr<Tracked> c = std::move(b);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(a, c);
        // The reference moved from b now sits in c, which alone keeps the object alive until the
        // block ends.
        a = nullptr;
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, ReleaseReportsWhetherItWasTheLast) {
    int destroyed = 0;
    scoped_refptr<Tracked> a = make_ref_counted<Tracked>(1, &destroyed);
    Tracked* raw = a.get();
    raw->AddRef();
    EXPECT_EQ(raw->Release(), RefCountReleaseStatus::kOtherRefsRemained);
    // release() gives up the pointer without lowering the count, so the reference passes to raw
    // and the Release() below must balance it.
    raw = a.release();
    EXPECT_EQ(raw->Release(), RefCountReleaseStatus::kDroppedLastRef);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, AssignmentReleasesTheOldObject) {
    int destroyed = 0;
    scoped_refptr<Tracked> a = make_ref_counted<Tracked>(1, &destroyed);
    a = make_ref_counted<Tracked>(2, &destroyed);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a->value, 2);
    scoped_refptr<Tracked>& same = a;
    a = same;  // self-assignment keeps the object
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a->value, 2);
}

// Has no counting of its own; make_ref_counted supplies AddRef, Release and HasOneRef around it.
struct Plain {
    explicit Plain(int v) : v(v) {}
    int v;
};

TEST(RefCount, PlainTypesGetAFinalWrapper) {
    auto p = make_ref_counted<Plain>(3);
    EXPECT_EQ(p->v, 3);
    EXPECT_TRUE(p->HasOneRef());
    auto q = p;
    EXPECT_FALSE(p->HasOneRef());
}

TEST(RefCount, ConcurrentCopiesDeleteExactlyOnce) {
    int destroyed = 0;
    auto shared = make_ref_counted<Tracked>(0, &destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captured by value, so each thread holds its own reference while it copies and drops
        // 10,000 more.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10'000; ++i) {
                scoped_refptr<Tracked> copy = shared;
                copy = nullptr;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed, 0);
    shared = nullptr;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace webrtc
