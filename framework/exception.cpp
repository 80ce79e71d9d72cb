#include <quorvane/framework/exception.h>
#include <quorvane/framework/thread_text.h>

#include <new>
#include <stdexcept>
#include <string_view>

namespace Quorvane::InterfaceContract {

std::string& lastExceptionMessage() noexcept { return Details::threadText(Details::ThreadText::ExceptionMessage); }

namespace {
ExceptionCode store(ExceptionCode code, std::string_view text) noexcept {
    try {
        lastExceptionMessage().assign(text);
        return code;
    } catch (...) {
        lastExceptionMessage().clear();
        return ExceptionCodes::OutOfMemory;
    }
}

// A getMessage that keeps failing would otherwise be asked again for ever.
constexpr int MaxMessageQueries = 4;

[[noreturn]] void raiseFailure(IUnsafe* object, ExceptionCode code, int depth) {
    std::string message;
    void* found = nullptr;
    if (object != nullptr) {
        object->queryInterface(&IExceptionData::id, &found);
    }
    if (found != nullptr) {
        auto* data = static_cast<IExceptionData*>(found);
        const ExceptionCode readCode = data->getMessage(outArray(message));
        if (readCode != ExceptionCodes::Success) {
            if (depth + 1 < MaxMessageQueries) {
                raiseFailure(data, readCode, depth + 1);
            }
            throw Exception(readCode, std::string());
        }
    }
    throw Exception(code, std::move(message));
}
} // namespace

ExceptionCode translateException(const UnsafeInterfacedObject*) noexcept {
    try {
        throw;
    } catch (const Exception& error) {
        return store(error.code, error.message);
    } catch (const std::invalid_argument& error) {
        return store(ExceptionCodes::InvalidArgument, error.what());
    } catch (const std::bad_alloc& error) {
        return store(ExceptionCodes::OutOfMemory, error.what());
    } catch (const std::exception& error) {
        return store(ExceptionCodes::UnspecifiedFailure, error.what());
    } catch (...) {
        return store(ExceptionCodes::UnspecifiedFailure, "");
    }
}

namespace Details {
void raiseFailure(IUnsafe* object, ExceptionCode code) { InterfaceContract::raiseFailure(object, code, 0); }
} // namespace Details

} // namespace Quorvane::InterfaceContract
