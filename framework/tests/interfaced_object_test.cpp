/*
 * Checks how objects are queried, counted and destroyed, with one thread and with several. Plain
 * has only the object's own count; TwoGroups adds two lifetime groups, each with a count of its
 * own, and writes its end-of-life steps into a list owned by the test. The tests take references
 * through createObject, queryInterface or a remap's pointer, drop them in a chosen order, then
 * compare that list and the registry's number of live objects with what the order should give.
 */
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/tests/test_interfaces.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Quorvane::InterfaceContract;
using Quorvane::Testing::ITestRelay;
using Quorvane::Testing::ITestSink;
using Quorvane::Testing::TestItem;

// Two interfaces bound to two lifetime groups, the way a task adapter holds its partners.
class TwoGroups final : public LifeTimeController<0>, public LifeTimeController<1> {
  public:
    // Keeps a reference to the caller's list, and the destructor still writes to it, so the list
    // must outlive the object. The tests declare it before creating the object for that reason.
    explicit TwoGroups(std::vector<std::string>& events) : events_(events) {}

    void lifeTimeEnded(int controllerIndex) noexcept override {
        events_.push_back("lifeTimeEnded(" + std::to_string(controllerIndex) + ")");
    }

    void take(const TestItem*) {}
    // The by-value pointer gives its reference back when the call ends, so nothing is retained.
    void setNext(InterfacePtr<ITestSink>) {}

    // Hands out the pointer without adding a reference; a caller that keeps it must count for
    // itself.
    ITestRelay* connection() noexcept { return connection_.pointer(); }
    ITestSink* receiver() noexcept { return receiver_.pointer(); }

  private:
    ~TwoGroups() override { events_.push_back("destroyed"); }

    std::vector<std::string>& events_;
    // The order of these two members matters. Each links itself right after the chain's head, so a
    // query meets connection_ before receiver_; swapping them would change which group a queried
    // ITestSink counts in.
    Remap<ITestSink, TwoGroups, LifeTimeController<1>> receiver_{this};
    Remap<ITestRelay, TwoGroups, LifeTimeController<0>> connection_{this};
};

class Plain final : public InterfacedObject {
  public:
    void take(const TestItem*) {}

  private:
    ~Plain() override = default;

    Remap<ITestSink, Plain> receiver_{this};
};

// The registry is shared by the whole process, so the tests compare with a value read earlier
// instead of expecting an absolute number.
std::uint64_t liveObjects() { return UnloaderRegistry::instance().liveObjects(); }

TEST(QueryInterface, NullResultPointerIsRefusedWithoutCounting) {
    auto created = createObject<Plain>();
    EXPECT_EQ(created.owner->queryInterface(&ITestSink::id, nullptr), ExceptionCodes::InvalidPointer);
    // The owner's reference is still the only one: dropping it destroys the object.
    const auto before = liveObjects();
    created.owner.reset();
    EXPECT_EQ(liveObjects(), before - 1);
}

TEST(QueryInterface, UnknownIdentifierClearsTheResult) {
    auto created = createObject<Plain>();
    // A non-null marker that is never dereferenced: it shows whether the failed query really
    // overwrites the result.
    void* result = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(created.owner->queryInterface(&ITestRelay::id, &result), ExceptionCodes::NoInterface);
    EXPECT_EQ(result, nullptr);
}

TEST(QueryInterface, UncountedInterfacesAreAnsweredWithoutCounting) {
    auto created = createObject<Plain>();
    void* data = nullptr;
    void* unsafe = nullptr;
    EXPECT_EQ(created.owner->queryInterface(&IExceptionData::id, &data), ExceptionCodes::Success);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(created.owner->queryInterface(&IUnsafe::id, &unsafe), ExceptionCodes::Success);
    ASSERT_NE(unsafe, nullptr);
    // IUnsafe is answered by the first remap of the chain, which is counted: give that back.
    static_cast<IInterface*>(unsafe)->release();
    // A reference wrongly added by the IExceptionData query would make this 3.
    EXPECT_EQ(created.owner->addRef(), 2u); // the owner's reference and this one
    created.owner->release();
}

TEST(QueryInterface, TheLastDeclaredRemapAnswersBaseIdentifiers) {
    std::vector<std::string> events;
    auto created = createObject<TwoGroups>(events);
    // ITestRelay was declared last: it answers IInterface and ITestSink too.
    auto asInterface = created.owner.queryInterface<IInterface>();
    auto asReceiver = created.owner.queryInterface<ITestSink>();
    EXPECT_EQ(static_cast<void*>(asInterface.get()), static_cast<void*>(created.object->connection()));
    EXPECT_EQ(static_cast<void*>(asReceiver.get()), static_cast<void*>(created.object->connection()));
    EXPECT_NE(static_cast<void*>(asReceiver.get()), static_cast<void*>(created.object->receiver()));
    // Each of those references counts in group 0: the group ends when both and nothing else let go.
    asInterface.reset();
    EXPECT_TRUE(events.empty());
    // Group 0 goes from 2 to 1 to 0 over the two resets. The object itself lives on, because
    // created.owner holds it through the object count.
    asReceiver.reset();
    EXPECT_EQ(events, std::vector<std::string>{"lifeTimeEnded(0)"});
}

TEST(LifeTimeGroups, GroupEndsBeforeTheObjectAndDestroyRunsLast) {
    std::vector<std::string> events;
    const auto before = liveObjects();
    auto created = createObject<TwoGroups>(events);
    auto group0 = InterfacePtr<ITestRelay>(created.object->connection());
    auto group1 = InterfacePtr<ITestSink>(created.object->receiver());
    // Both groups still hold the object, so losing the owner's reference ends nothing yet.
    created.owner.reset();
    EXPECT_TRUE(events.empty());

    group0.reset();
    EXPECT_EQ(events, std::vector<std::string>{"lifeTimeEnded(0)"});
    EXPECT_EQ(liveObjects(), before + 1) << "the object survives while group 1 holds it";

    // Detached so that the return value of the final release can be checked, which reset does not
    // give.
    ITestSink* last = group1.detach();
    EXPECT_EQ(last->release(), 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"lifeTimeEnded(0)", "lifeTimeEnded(1)", "destroyed"}));
    EXPECT_EQ(liveObjects(), before);
}

TEST(LifeTimeGroups, AddRefReportsTheGroupCount) {
    std::vector<std::string> events;
    auto created = createObject<TwoGroups>(events);
    ITestRelay* connection = created.object->connection();
    // The answer is 1 although the owner already has a reference: the group's count starts at zero
    // and is separate from the object's.
    EXPECT_EQ(connection->addRef(), 1u);
    EXPECT_EQ(connection->addRef(), 2u);
    EXPECT_EQ(connection->release(), 1u);
    EXPECT_EQ(connection->release(), 0u); // group 0 ends; the owner still holds the object
    EXPECT_EQ(events, std::vector<std::string>{"lifeTimeEnded(0)"});
}

TEST(ObjectCount, ReleaseReturnsZeroWhenItDestroys) {
    const auto before = liveObjects();
    auto created = createObject<Plain>();
    EXPECT_EQ(liveObjects(), before + 1);
    // From here the test owns the reference and has to release it by hand.
    IInterface* owner = created.owner.detach();
    EXPECT_EQ(owner->addRef(), 2u);
    EXPECT_EQ(owner->release(), 1u);
    EXPECT_EQ(owner->release(), 0u);
    EXPECT_EQ(liveObjects(), before);
}

// Counts shared by several threads (run under ThreadSanitizer by the tsan preset).
constexpr int Threads = 4;
// With four threads, every count sees 80000 additions and as many releases.
constexpr int RoundsPerThread = 20000;

// The threads capture work and ready by reference, which holds because all are joined before this
// function returns.
template <class Work>
void onThreads(Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&ready, &work, t] {
            // All start together, so the counts really are touched at the same time.
            ++ready;
            // Waiting threads yield, so the others get to start even when there are fewer
            // processors than threads.
            while (ready.load() < Threads) {
                std::this_thread::yield();
            }
            work(t);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(ConcurrentCounting, AddRefAndReleaseOnManyThreadsKeepEveryCount) {
    std::vector<std::string> events;
    const auto before = liveObjects();
    auto created = createObject<TwoGroups>(events);
    // One reference per group stays held, so neither group ends while the threads run.
    auto group0 = InterfacePtr<ITestRelay>(created.object->connection());
    auto group1 = InterfacePtr<ITestSink>(created.object->receiver());
    // Each round is balanced, so a single lost update would leave a wrong count or end a group
    // early.
    onThreads([&](int) {
        for (int round = 0; round < RoundsPerThread; ++round) {
            group0->addRef();
            group1->addRef();
            created.owner->addRef();
            group0->release();
            group1->release();
            created.owner->release();
        }
    });
    EXPECT_TRUE(events.empty());
    // The reference held by group0 plus this one; any other number means the threads disturbed the
    // count.
    EXPECT_EQ(group0->addRef(), 2u);
    EXPECT_EQ(group0->release(), 1u);
    // Released in this order, group 0 ends before group 1 and the object goes last, as the
    // expected list below spells out.
    created.owner.reset();
    group0.reset();
    group1.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"lifeTimeEnded(0)", "lifeTimeEnded(1)", "destroyed"}));
    EXPECT_EQ(liveObjects(), before);
}

TEST(ConcurrentCounting, LastReleasesOnManyThreadsDestroyOnce) {
    const auto before = liveObjects();
    for (int round = 0; round < 200; ++round) {
        auto created = createObject<Plain>();
        IInterface* shared = created.owner.detach(); // the owner's reference goes to thread 0
        // Starts at 1 because thread 0 uses the detached reference: 1 + 3 gives one reference for
        // each of the four threads.
        for (int t = 1; t < Threads; ++t) {
            shared->addRef();
        }
        std::atomic<int> zeros{0};
        // Whichever thread releases last sees 0. More than one zero would mean a double
        // destruction, none a leaked object.
        onThreads([&](int) { zeros += shared->release() == 0 ? 1 : 0; });
        EXPECT_EQ(zeros.load(), 1);
        EXPECT_EQ(liveObjects(), before);
    }
}

TEST(InterfacePointer, CopiesCountAndSelfAssignmentChangesNothing) {
    auto created = createObject<Plain>();
    InterfacePtr<IInterface> copy = created.owner;
    copy = created.owner; // the same pointer: no change
    // Owner and copy make 2, and this call makes 3; a miscounted self-assignment would show here.
    EXPECT_EQ(copy->addRef(), 3u);
    copy->release();
    InterfacePtr<IInterface> moved = std::move(copy);
    EXPECT_FALSE(copy);
    // Still 3, because the move handed the reference over without counting and left the source
    // empty.
    EXPECT_EQ(moved->addRef(), 3u);
    moved->release();
}

TEST(InterfacePointer, InterfaceResultsReplaceWhatTheSlotHeld) {
    const auto before = liveObjects();
    auto first = createObject<Plain>();
    auto second = createObject<Plain>();
    // The slot gets a reference of its own, so the first object survives the reset of its owner on
    // the next line.
    IInterface* slot = first.owner.passReference();
    first.owner.reset();
    writeOut(&slot, second.owner); // releases the first object, stores the second with a reference
    // Two objects were alive before the write; only the second remains.
    EXPECT_EQ(liveObjects(), before + 1);
    EXPECT_EQ(slot, second.owner.get());
    // Gives back the slot's reference; the second object then goes with its owner at the end of
    // the test.
    slot->release();
}

} // namespace
