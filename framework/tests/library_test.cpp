// The framework across real module boundaries: test libraries built from the same framework
// code, loaded by file name.
#include <quorvane/framework/library.h>
#include <quorvane/framework/tests/modules/test_service.h>
#include <quorvane/framework/tests/test_interfaces.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Quorvane::InterfaceContract;
using Quorvane::Testing::FailureKind;
using Quorvane::Testing::ITestService;

std::uint64_t hostLiveObjects() { return UnloaderRegistry::instance().liveObjects(); }

// Asks through the interface because the library keeps a registry of its own, whose objects the
// host's count doesn't show. A failed call raises here.
std::uint64_t moduleLiveObjects(const InterfacePtr<ITestService>& service) {
    std::uint64_t count = 0;
    raiseOnFailure(service, service->liveObjects(&count));
    return count;
}

// Goes through the object's own IExceptionData, so the text comes from the module that made the
// object and not from the host's lastExceptionMessage(). The object has to serve that interface.
std::string messageOf(IUnsafe* object) {
    void* found = nullptr;
    object->queryInterface(&IExceptionData::id, &found);
    std::string message;
    static_cast<IExceptionData*>(found)->getMessage(outArray(message));
    return message;
}

TEST(LibraryLoading, BindsTheRootAndUnloadsWhenItsLastObjectDies) {
    // A baseline rather than 0, as loaders left behind by other tests in this process still count.
    const auto before = hostLiveObjects();
    auto service = LibraryLoader<ITestService>::load("QvTestModuleA");
    ASSERT_TRUE(service);
    // The loader object lives on, held by the library's registry alone.
    EXPECT_EQ(hostLiveObjects(), before + 1);
    EXPECT_EQ(moduleLiveObjects(service), 1u);
    // Our pointer is the only reference: dropping it runs the library's unloading step, which
    // releases our loader.
    service.reset();
    EXPECT_EQ(hostLiveObjects(), before);
}

struct LoadFailure {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing. Null is accepted when the
    // reason isn't wanted.
    bool (*load)(std::string* failure);
    std::uint64_t hostObjectsLeft; // loader objects that stay with a library
    const char* failureNames;      // what the reason names
};

// The counts follow from how far each load gets. Without a file or an export, nothing takes the
// loader. QvTestNoRoot takes it but makes no object, so no last object dies and the loader stays:
// 1. QvTestModuleA makes a root that doesn't serve ITestSink; dropping that root runs the
// unloading step, which lets the loader go: 0.
const LoadFailure loadFailures[] = {
    {"MissingFile",
     [](std::string* failure) { return !!LibraryLoader<ITestService>::load("QvTestMissingLibrary", failure); }, 0,
     "QvTestMissingLibrary"},
    {"NoExport", [](std::string* failure) { return !!LibraryLoader<ITestService>::load("QvTestNoExport", failure); }, 0,
     "getLibraryInterface"},
    {"NoRootObject", [](std::string* failure) { return !!LibraryLoader<ITestService>::load("QvTestNoRoot", failure); },
     1, "no interface"},
    {"WrongRootInterface",
     [](std::string* failure) { return !!LibraryLoader<Quorvane::Testing::ITestSink>::load("QvTestModuleA", failure); },
     0, "no interface"},
};

class LibraryLoadFailure : public testing::TestWithParam<LoadFailure> {};

TEST_P(LibraryLoadFailure, GivesNullWithoutThrowing) {
    const auto before = hostLiveObjects();
    EXPECT_FALSE(GetParam().load(nullptr));
    EXPECT_EQ(hostLiveObjects(), before + GetParam().hostObjectsLeft);
}

// The reason names what was missing, for the message of a program that cannot start.
TEST_P(LibraryLoadFailure, SaysWhy) {
    std::string failure;
    EXPECT_FALSE(GetParam().load(&failure));
    EXPECT_THAT(failure, testing::HasSubstr(GetParam().failureNames));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryLoadFailure, testing::ValuesIn(loadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct CrossingError {
    const char* name;
    FailureKind kind;
    ExceptionCode thrownCode;
    const char* thrownText;
    ExceptionCode expectedCode;
    // A std::string, not a pointer, because the bad_alloc case takes its text from a temporary
    // that is gone when the test runs. That text varies between standard libraries, hence what()
    // and no literal.
    std::string expectedText;
};

class ErrorsAcrossModules : public testing::TestWithParam<CrossingError> {};

// The failure crosses in two steps: the exception ends inside the library as a plain code, then
// raiseOnFailure fetches the text from the service and throws a host Exception carrying both.
TEST_P(ErrorsAcrossModules, ReachTheCallerWithCodeAndText) {
    auto service = LibraryLoader<ITestService>::load("QvTestModuleA");
    ASSERT_TRUE(service);
    const auto& error = GetParam();
    const ExceptionCode code = service->fail(error.kind, error.thrownCode, inArray(error.thrownText));
    EXPECT_EQ(code, error.expectedCode);
    try {
        raiseOnFailure(service, code);
        FAIL() << "nothing was thrown";
    } catch (const Exception& raised) {
        EXPECT_EQ(raised.code, error.expectedCode);
        EXPECT_EQ(std::string(raised.what()), error.expectedText);
    }
}

// ForeignCodeKept shows that 7, with its high bit clear, still counts as a failure and comes back
// unchanged. A thrown int shares 0x80004005 with runtime_error but has an empty text: its
// "ignored" message stays in the library.
INSTANTIATE_TEST_SUITE_P(
    Classes, ErrorsAcrossModules,
    testing::Values(CrossingError{"ContractException", FailureKind::ContractException, 0x80004001, "", 0x80004001, ""},
                    CrossingError{"ForeignCodeKept", FailureKind::ContractException, 0x00000007, "seven", 7, "seven"},
                    CrossingError{"InvalidArgument", FailureKind::InvalidArgument, 0, "stoul", 0x80070057, "stoul"},
                    CrossingError{"OutOfMemory", FailureKind::OutOfMemory, 0, "", 0x8007000E, std::bad_alloc().what()},
                    CrossingError{"RuntimeError", FailureKind::RuntimeError, 0, "Can't start task", 0x80004005,
                                  "Can't start task"},
                    CrossingError{"NotStandard", FailureKind::NotStandard, 0, "ignored", 0x80004005, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A text isn't tied to the code it is raised with: raiseOnFailure reads what the library stored
// last on this thread. A call that fails without storing one is raised with an earlier failure's
// text.
TEST(ErrorsAcrossModules, CodeWithoutNewTextReportsTheOlderText) {
    auto service = LibraryLoader<ITestService>::load("QvTestModuleA");
    ASSERT_TRUE(service);
    EXPECT_NE(service->fail(FailureKind::RuntimeError, 0, inArray("older text")), 0u);
    // queryInterface stores no text with its NoInterface.
    void* found = nullptr;
    const ExceptionCode code = service->queryInterface(&ILibraryUnloader::id, &found);
    ASSERT_EQ(code, ExceptionCodes::NoInterface);
    try {
        raiseOnFailure(service, code);
        FAIL() << "nothing was thrown";
    } catch (const Exception& raised) {
        EXPECT_EQ(raised.code, ExceptionCodes::NoInterface);
        EXPECT_EQ(raised.message, "older text");
    }
}

TEST(ErrorsAcrossModules, EachThreadReadsItsOwnText) {
    auto service = LibraryLoader<ITestService>::load("QvTestModuleA");
    ASSERT_TRUE(service);
    // Both threads use one service, and each fails and then reads back. If they shared one text, a
    // thread could read the other's between its own two steps; 500 rounds give that a chance to
    // show.
    auto failRepeatedly = [&service](const std::string& text, int* mismatches) {
        for (int i = 0; i < 500; ++i) {
            try {
                raiseOnFailure(service, service->fail(FailureKind::RuntimeError, 0, inArray(text)));
            } catch (const Exception& error) {
                *mismatches += error.message != text;
            }
        }
    };
    int mismatchesA = 0;
    int mismatchesB = 0;
    std::thread a(failRepeatedly, "from thread A", &mismatchesA);
    std::thread b(failRepeatedly, "from thread B", &mismatchesB);
    a.join();
    b.join();
    EXPECT_EQ(mismatchesA, 0);
    EXPECT_EQ(mismatchesB, 0);
}

// Threads that carried a long text across the boundary end while others still work: each keeps
// its own text to its end, and the texts are let go with the threads.
TEST(ErrorsAcrossModules, ThreadsEndingWithTheirTextsLeaveTheHeapWhole) {
    auto service = LibraryLoader<ITestService>::load("QvTestModuleA");
    ASSERT_TRUE(service);
    constexpr int Threads = 400;
    constexpr int AtOnce = 16;
    std::atomic<int> mismatches{0};
    // Each thread ends after a number of calls of its own, so that ends and calls interleave.
    auto work = [&service, &mismatches](int thread) {
        for (int call = 0; call <= thread % 7; ++call) {
            const std::string text = "a text longer than any short-string buffer, thread " + std::to_string(thread) +
                                     ", call " + std::to_string(call);
            try {
                raiseOnFailure(service, service->fail(FailureKind::RuntimeError, 0, inArray(text)));
            } catch (const Exception& error) {
                mismatches += error.message != text;
            }
            lastExceptionMessage() = text;
            const std::vector<std::string> churn(8, text);
            mismatches += churn.back() != lastExceptionMessage();
        }
    };
    std::vector<std::thread> running;
    for (int thread = 0; thread < Threads; ++thread) {
        if (running.size() == AtOnce) {
            running.front().join();
            running.erase(running.begin());
        }
        running.emplace_back(work, thread);
    }
    for (auto& thread : running) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(moduleLiveObjects(service), 1u);
}

TEST(ModuleIsolation, EachLibraryKeepsItsOwnCountsAndMessages) {
    // Set first, so the last check can show that failures inside the libraries don't overwrite it.
    lastExceptionMessage() = "host";
    auto a = LibraryLoader<ITestService>::load("QvTestModuleA");
    auto b = LibraryLoader<ITestService>::load("QvTestModuleB");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);

    InterfacePtr<IInterface> child;
    raiseOnFailure(a, a->createChild(child.put()));
    EXPECT_EQ(moduleLiveObjects(a), 2u);
    EXPECT_EQ(moduleLiveObjects(b), 1u);

    // Both libraries fail before either text is read: if they shared one text, both reads would
    // give "beta".
    a->fail(FailureKind::RuntimeError, 0, inArray("alpha"));
    b->fail(FailureKind::RuntimeError, 0, inArray("beta"));
    EXPECT_EQ(messageOf(a.get()), "alpha");
    EXPECT_EQ(messageOf(b.get()), "beta");
    EXPECT_EQ(lastExceptionMessage(), "host") << "the host's own text is untouched";
}

// A host unloader that records what the library does with it.
class RecordingUnloader final : public InterfacedObject {
  public:
    // `events` is held by reference and written to even by the destructor, so the vector must
    // outlive the last reference to the unloader, including one a library holds.
    RecordingUnloader(std::string name, std::vector<std::string>& events) : name_(std::move(name)), events_(events) {}

    void unloadLibrary() { events_.push_back("unload " + name_); }

  private:
    ~RecordingUnloader() override { events_.push_back("released " + name_); }

    std::string name_;
    std::vector<std::string>& events_;
    Remap<ILibraryUnloader, RecordingUnloader> unloader_{this};
};

// Reaches the export without LibraryLoader, so a test can pass unloaders of its own, or null.
// Gives null when the library or the export isn't there. The module stays open, since the returned
// pointer leads into its code.
GetLibraryInterfaceFunction entryOf(const char* name) {
    void* module = Platform::openLibrary(name);
    return module ? reinterpret_cast<GetLibraryInterfaceFunction>(Platform::findExport(module, LibraryEntryName))
                  : nullptr;
}

TEST(Unloading, RunsOnceTheLastObjectDiesLastRegisteredFirst) {
    const auto entry = entryOf("QvTestModuleC");
    ASSERT_NE(entry, nullptr);
    std::vector<std::string> events;
    auto unloader1 = createInterface<ILibraryUnloader, RecordingUnloader>("1", events);
    auto unloader2 = createInterface<ILibraryUnloader, RecordingUnloader>("2", events);
    InterfacePtr<IInterface> root1;
    InterfacePtr<IInterface> root2;
    // detach() hands the reference over to the library, so no pointer here keeps an unloader alive
    // and the "released" events show when the library lets go.
    EXPECT_EQ(entry(unloader1.detach(), root1.put()), ExceptionCodes::Success);
    EXPECT_EQ(entry(unloader2.detach(), root2.put()), ExceptionCodes::Success);
    ASSERT_TRUE(root1 && root2);
    EXPECT_NE(root1.get(), root2.get());

    auto service = root2.queryInterface<ITestService>();
    InterfacePtr<IInterface> child;
    raiseOnFailure(service, service->createChild(child.put()));
    root1.reset();
    root2.reset();
    service.reset();
    EXPECT_TRUE(events.empty()) << "the child keeps the library alive";

    child.reset();
    // First come the unloadLibrary calls, newest registration first (2, 1), and only then the
    // releases, in registration order (1, 2), so neither unloader goes while the other still has
    // its call to come.
    EXPECT_EQ(events, (std::vector<std::string>{"unload 2", "unload 1", "released 1", "released 2"}));
}

TEST(Unloading, NullUnloaderStillGivesARootAndRegistersNothing) {
    const auto entry = entryOf("QvTestModuleC");
    ASSERT_NE(entry, nullptr);
    InterfacePtr<IInterface> root;
    EXPECT_EQ(entry(nullptr, root.put()), ExceptionCodes::Success);
    auto service = root.queryInterface<ITestService>();
    ASSERT_TRUE(service);
    EXPECT_EQ(moduleLiveObjects(service), 1u);
}

} // namespace
