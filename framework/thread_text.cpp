#include <quorvane/framework/thread_text.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Quorvane::InterfaceContract::Details {

namespace {
constexpr std::size_t TextCount = 2;
using Texts = std::array<std::string, TextCount>;
} // namespace

#if defined(_WIN32)

namespace {
// Under MinGW, thread_local strings of the libraries corrupted the heap as threads ended while
// others worked (a station upgrading sixteen devices crashed or hung at its exit now and then).
// A fiber-local slot's callback releases the texts when the thread ends instead; freeing the slot
// as the module goes releases those of every thread still running.
class FiberSlot {
  public:
    FiberSlot() : index_(::FlsAlloc(&release)) {}
    FiberSlot(const FiberSlot&) = delete;
    FiberSlot& operator=(const FiberSlot&) = delete;
    ~FiberSlot() {
        if (index_ != FLS_OUT_OF_INDEXES) {
            ::FlsFree(index_);
        }
    }

    // Null only when the system has no slot or no memory left.
    Texts* texts() noexcept {
        if (index_ == FLS_OUT_OF_INDEXES) {
            return nullptr;
        }
        auto* texts = static_cast<Texts*>(::FlsGetValue(index_));
        if (texts == nullptr) {
            texts = new (std::nothrow) Texts;
            if (texts != nullptr && ::FlsSetValue(index_, texts) == 0) {
                delete texts;
                texts = nullptr;
            }
        }
        return texts;
    }

  private:
    static void WINAPI release(void* texts) { delete static_cast<Texts*>(texts); }

    DWORD index_;
};
} // namespace

std::string& threadText(ThreadText which) noexcept {
    static FiberSlot slot;
    Texts* texts = slot.texts();
    if (texts == nullptr) {
        std::terminate();
    }
    return (*texts)[static_cast<std::size_t>(which)];
}

#else

std::string& threadText(ThreadText which) noexcept {
    thread_local Texts texts;
    return texts[static_cast<std::size_t>(which)];
}

#endif

} // namespace Quorvane::InterfaceContract::Details
