// A small implementation of ITestReports with its remap, written correctly unless one mistake is
// selected. The build compiles it as it is; each build-must-fail test compiles it with one
// QV_MISTAKE_... defined and expects the compiler to refuse it for that mistake's reason.
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/tests/test_interfaces.h>

#include <cstdint>

namespace Quorvane::InterfaceContract::Details {

template <class Impl, class LifeTime>
struct InterfaceRemap<Testing::ITestReports, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    // The mistakes keep one slot a line.
    // clang-format off
    static constexpr Testing::ITestReports::Table table {
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
#if defined(QV_MISTAKE_SWAPPED_SLOTS)
        // The two slots share one signature; only their names tell them apart.
            .reportMalformedStatus = forward<Impl, &Impl::reportMalformedStatus>,
        .reportStatus = forward<Impl, &Impl::reportStatus>,
#elif defined(QV_MISTAKE_MISSING_SLOT)
        .reportStatus = forward<Impl, &Impl::reportStatus>,
#elif defined(QV_MISTAKE_NULL_SLOT)
        .reportStatus = forward<Impl, &Impl::reportStatus>,
        .reportMalformedStatus = nullptr,
#else
        .reportStatus = forward<Impl, &Impl::reportStatus>,
        .reportMalformedStatus = forward<Impl, &Impl::reportMalformedStatus>,
#endif
    };
    // clang-format on
};

} // namespace Quorvane::InterfaceContract::Details

namespace Quorvane::Testing {

using namespace InterfaceContract;

class Replies final : public InterfacedObject {
  public:
#if defined(QV_MISTAKE_INT_PARAMETER)
    void reportStatus(int status) { last = static_cast<std::uint32_t>(status); }
#else
    void reportStatus(std::uint32_t status) { last = status; }
#endif
#if defined(QV_MISTAKE_BOOL_RESULT)
    bool reportMalformedStatus(std::uint32_t) { return false; }
#else
    void reportMalformedStatus(std::uint32_t) {}
#endif

    std::uint32_t last = 0;

#if defined(QV_MISTAKE_PUBLIC_DESTRUCTOR)
    ~Replies() override = default;
#else
  private:
    ~Replies() override = default;
#endif

  private:
    Remap<ITestReports, Replies> replies_{this};
};

InterfacePtr<IInterface> makeReplies() { return createObject<Replies>().owner; }

#if defined(QV_MISTAKE_STACK_OBJECT)
std::uint32_t replyOnTheStack() {
    Replies replies;
    return replies.last;
}
#endif

} // namespace Quorvane::Testing
