/*
 * Checks the kexception message format end to end: the location prefix, how each kind of value is
 * rendered, the errno prefix, cutting at the buffer's end, and reading the message through virtual
 * bases. Also pins the helpers that describe exceptions and type names.
 */
#include "util/generic/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "util/generic/vector.h"
#include "util/stream/str.h"

namespace {
    // what() returns an empty string, so FormatException's output must end right after the type
    // name and its space.
    class TEmptyWhat: public std::exception {
    public:
        const char* what() const noexcept override { return ""; }
    };
}  // namespace

TEST(KExceptionTest, LocatedMessageWithNumbers) {
    try {
        // The int goes through AppendSigned and the unsigned through AppendUnsigned, and both
        // render as plain decimal.
        throw TThrowLocation{"util/memory/tempbuf", 265} + kexception()
            << "temp buf exhausted(" << 10 << ", " << 20u << ")";
    } catch (const kexception& e) {
        EXPECT_STREQ(e.what(), "util/memory/tempbuf:265: temp buf exhausted(10, 20)");
    }
}

TEST(KExceptionTest, KthrowLocatesTheSourceFileWithoutExtension) {
    try {
        // kthrow supplies the file through K_SOURCE_FILE, so the test checks only the prefix and
        // the tail, not the line.
        kthrow kexception() << "here " << -5 << ' ' << TString("and") << TStringBuf(" there");
    } catch (const kexception& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("util/generic/exception_test:", 0), 0u) << what;
        EXPECT_NE(what.find(": here -5 and there"), std::string::npos) << what;
    }
}

TEST(KExceptionTest, SystemErrorPutsTheErrnoPartFirst) {
    // The constructor writes the errno part before operator+ appends the location, so that part
    // leads the message.
    const std::string expected = std::string("(Error 2: ") + std::strerror(2) + ") util/x:7: text";
    try {
        throw TThrowLocation{"util/x", 7} + TSystemError(2) << "text";
    } catch (const TSystemError& e) {
        EXPECT_EQ(e.what(), expected);
        EXPECT_EQ(e.Status(), 2);
    }
    errno = 2;
    TSystemError fromErrno;
    EXPECT_EQ(fromErrno.Status(), 2);
}

TEST(KExceptionTest, LongMessageIsCutTo65535Bytes) {
    // Two 40000-byte chunks overflow the 65536-byte buffer. One byte goes to the terminator,
    // leaving 65535, and a later append adds nothing.
    const std::string chunk(40000, 'x');
    kexception e;
    e << chunk << chunk;
    EXPECT_EQ(std::strlen(e.what()), 65535u);
    e << "more";
    EXPECT_EQ(std::strlen(e.what()), 65535u);
}

TEST(KExceptionTest, VirtualBaseClassesCarryTheMessage) {
    // TFromStringException reaches kexception through virtual bases, and the message must read the
    // same through any of them.
    try {
        throw TThrowLocation{"util/string/cast", 264} + TFromStringException() << "Cannot parse. ";
    } catch (const TBadArgumentException& e) {
        EXPECT_STREQ(e.what(), "util/string/cast:264: Cannot parse. ");
    }
}

TEST(KExceptionTest, CopiesShareTheMessage) {
    kexception original;
    original << "shared";
    // EXPECT_EQ on two const char* compares addresses, so this asserts that the copy points into
    // the same buffer.
    kexception copy = original;
    EXPECT_EQ(copy.what(), original.what());
}

TEST(CurrentExceptionTextTest, DescribesWhatIsBeingHandled) {
    EXPECT_EQ(CurrentExceptionText(), "(NO EXCEPTION)");
    try {
        // An int is no std::exception, so it falls to the catch-all text.
        throw 42;
    } catch (...) {
        EXPECT_EQ(CurrentExceptionText(), "unknown error");
    }
    try {
        throw TThrowLocation{"a/b", 1} + kexception() << "boom";
    } catch (...) {
        EXPECT_EQ(CurrentExceptionText(), "(kexception) a/b:1: boom");
    }
    try {
        throw std::runtime_error("plain");
    } catch (...) {
        EXPECT_EQ(CurrentExceptionText(), "(std::runtime_error) plain");
    }
}

TEST(FormatExceptionTest, EmptyTextEndsAfterTheTypeName) {
    EXPECT_EQ(FormatException(TEmptyWhat()), "((anonymous namespace)::TEmptyWhat) ");
}

TEST(DemangledTypeNameTest, DropsTheLibraryVersionNamespace) {
    EXPECT_EQ(DemangledTypeName(typeid(std::string).name()),
              "std::basic_string<char, std::char_traits<char>, std::allocator<char> >");
    // A string that __cxa_demangle rejects comes back unchanged.
    EXPECT_EQ(DemangledTypeName("not a mangled name"), "not a mangled name");
}

TEST(ThrowWithLocationTest, ThrowsALocatedKexception) {
    try {
        ThrowWithLocation(TThrowLocation{"library/cpp/pakrel/v6/x", 12}, "check failed");
    } catch (const kexception& e) {
        EXPECT_STREQ(e.what(), "library/cpp/pakrel/v6/x:12: check failed");
    }
}

TEST(WriteThrowLocationTest, FileColonLineWithoutSeparator) {
    TString text;
    TStringOutput out(text);
    WriteThrowLocation(out, TThrowLocation{"util/system/protect", 50});
    EXPECT_EQ(text, "util/system/protect:50");
}

TEST(ThrowVectorLengthErrorTest, ThrowsAStdLengthError) {
    try {
        ThrowVectorLengthError();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector");
    }
}
