/*
 * Checks both directions of the failure contract. raiseOnFailure has to turn a callee's code into
 * an Exception that carries the callee's text, and translateException has to turn a caught
 * exception into a code plus a text kept per thread. The first is driven through RawObject, whose
 * handwritten table counts the queries and message reads it receives; the second through lambdas
 * that throw, and through an object whose IExceptionData reads and writes the text.
 */
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Quorvane::InterfaceContract;

// Declared ahead of its definition because RawObject takes its address, while the functions that
// fill it need RawObject complete.
extern const IExceptionData::Table rawTable;

// A hand-made interface record, called the way another module would call ours: only the table.
struct RawObject {
    // Must stay the first member: an interface pointer is taken to point at a table pointer, and
    // the casts between RawObject and the interfaces rely on that.
    const IExceptionData::Table* table = &rawTable;
    int queries = 0;
    int messageReads = 0;
    ExceptionCode messageCode = ExceptionCodes::Success;
    std::string message;
};

ExceptionCode QV_CALL rawQuery(IUnsafe* self, const InterfaceID* id, void** result) {
    auto* object = reinterpret_cast<RawObject*>(self);
    ++object->queries;
    *result = *id == IExceptionData::id ? self : nullptr;
    return *result ? ExceptionCodes::Success : ExceptionCodes::NoInterface;
}

ExceptionCode QV_CALL rawGetMessage(IExceptionData* self, OutArray<char> out) {
    auto* object = reinterpret_cast<RawObject*>(self);
    ++object->messageReads;
    // On a failing code the caller's array stays unwritten, so no text can come from this read.
    if (object->messageCode == ExceptionCodes::Success) {
        writeOut(out, object->message);
    }
    return object->messageCode;
}

ExceptionCode QV_CALL rawSetMessage(IExceptionData*, InArray<char>) { return ExceptionCodes::Success; }

const IExceptionData::Table rawTable{{&rawQuery}, &rawGetMessage, &rawSetMessage};

Exception raised(IUnsafe* object, ExceptionCode code) {
    try {
        raiseOnFailure(object, code);
    } catch (const Exception& error) {
        return error;
    }
    // Reached only when raiseOnFailure returned normally; the dummy exception merely satisfies the
    // return type.
    ADD_FAILURE() << "nothing was thrown";
    return Exception(0, "");
}

TEST(RaiseOnFailure, SuccessNeverAsksForTheMessage) {
    RawObject object;
    raiseOnFailure(reinterpret_cast<IUnsafe*>(&object), ExceptionCodes::Success);
    EXPECT_EQ(object.queries, 0);
}

TEST(RaiseOnFailure, CarriesTheCalleesTextWithTheCode) {
    RawObject object;
    // The length is explicit because the text holds a zero byte: 4 + 1 + 6 = 11 characters, where
    // a plain literal would end after "zero".
    object.message = std::string("zero\0inside", 11);
    const Exception error = raised(reinterpret_cast<IUnsafe*>(&object), 0x80070005);
    EXPECT_EQ(error.code, 0x80070005u);
    EXPECT_EQ(error.message, object.message);
}

TEST(RaiseOnFailure, NullObjectGivesAnEmptyMessage) {
    const Exception error = raised(nullptr, 5);
    EXPECT_EQ(error.code, 5u);
    EXPECT_EQ(error.message, "");
}

TEST(RaiseOnFailure, AFailingMessageReadIsReportedAndTheRetriesAreBounded) {
    RawObject object;
    // Differs from the 0x80004005 passed below, so the result shows which of the two failures is
    // reported.
    object.messageCode = 0x8000FFFF;
    const Exception error = raised(reinterpret_cast<IUnsafe*>(&object), 0x80004005);
    EXPECT_EQ(error.code, 0x8000FFFFu) << "the exception describes the failed read";
    EXPECT_GT(object.messageReads, 1);
    EXPECT_LE(object.messageReads, 8);
}

class Thrower final : public InterfacedObject {
    ~Thrower() override = default;
};

ExceptionCode translated(auto&& thrower) {
    try {
        thrower();
    } catch (...) {
        // Has to be called inside the handler, since the exception is not passed but taken from
        // the one being handled.
        return translateException(nullptr);
    }
    return ExceptionCodes::Success;
}

TEST(TranslateException, ClassifiesByExceptionType) {
    EXPECT_EQ(translated([] { throw Exception(0x80004001, ""); }), 0x80004001u);
    EXPECT_EQ(lastExceptionMessage(), "");
    EXPECT_EQ(translated([] { throw std::invalid_argument("stoul"); }), ExceptionCodes::InvalidArgument);
    EXPECT_EQ(lastExceptionMessage(), "stoul");
    EXPECT_EQ(translated([] { throw std::bad_alloc(); }), ExceptionCodes::OutOfMemory);
    EXPECT_EQ(lastExceptionMessage(), std::bad_alloc().what());
    EXPECT_EQ(translated([] { throw std::runtime_error("Can't start task"); }), ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(lastExceptionMessage(), "Can't start task");
    // An int has no what(), so the text must be empty and not the one left by the previous check.
    EXPECT_EQ(translated([] { throw 7; }), ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(lastExceptionMessage(), "");
}

TEST(ExceptionData, ReadsAndWritesThisThreadsText) {
    // Thrower declares no remap of its own, so whatever answers IExceptionData comes with
    // InterfacedObject.
    auto created = createObject<Thrower>();
    void* found = nullptr;
    ASSERT_EQ(created.owner->queryInterface(&IExceptionData::id, &found), ExceptionCodes::Success);
    auto* data = static_cast<IExceptionData*>(found);
    ASSERT_EQ(data->setMessage(inArray("set here")), ExceptionCodes::Success);
    std::string read(3, 'x'); // a marker the read must replace
    ASSERT_EQ(data->getMessage(outArray(read)), ExceptionCodes::Success);
    EXPECT_EQ(read, "set here");
}

} // namespace
