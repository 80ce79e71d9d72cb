// The test library: its root object serves ITestService.
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>
#include <quorvane/framework/tests/modules/test_service.h>

#include <new>
#include <stdexcept>

namespace Quorvane::Testing {
namespace {

using namespace InterfaceContract;

// Adds no interface of its own; it is there to be counted, and keeps the library alive while a
// caller holds it.
class Child final : public InterfacedObject {
    ~Child() override = default;
};

class TestService final : public InterfacedObject {
  public:
    // May throw, as the remap's forwarding turns the exception into a code. The text is copied
    // first, since the standard exceptions take a std::string.
    void fail(FailureKind kind, ExceptionCode code, InArray<char> message) {
        const std::string text = toString(message);
        switch (kind) {
        case FailureKind::ContractException:
            throw Exception(code, text);
        case FailureKind::InvalidArgument:
            throw std::invalid_argument(text);
        case FailureKind::OutOfMemory:
            throw std::bad_alloc();
        case FailureKind::RuntimeError:
            throw std::runtime_error(text);
        case FailureKind::NotStandard:
            // Not a std::exception, so a handler for that class alone would let it through.
            throw 42;
        }
    }

    void liveObjects(std::uint64_t* count) { *count = UnloaderRegistry::instance().liveObjects(); }

    void createChild(IInterface** child) { writeOut(child, createObject<Child>().owner); }

  private:
    ~TestService() override = default;

    Remap<ITestService, TestService> service_{this};
};

} // namespace
} // namespace Quorvane::Testing

QV_LIBRARY_ENTRY([] { return Quorvane::InterfaceContract::createObject<Quorvane::Testing::TestService>().owner; })
