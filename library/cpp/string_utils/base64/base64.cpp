/*
 * Decodes base64 text into bytes using the codec pair chosen for this processor. Base64DecodeRaw
 * checks the length, sends inputs of 8 or more characters to the codec's Decode and decodes a
 * single 4-character group itself. Base64Decode and Base64DecodeUnpadded size a TString, decode
 * into it through Base64DecodeRaw and then shrink it to the count written.
 */
#include "library/cpp/string_utils/base64/base64.h"

#include "library/cpp/string_utils/base64/codecs.h"
#include "library/cpp/string_utils/base64/tail.h"
#include "util/generic/exception.h"
#include "util/system/types.h"

namespace {
    // The letters of both alphabets; every other byte, padding included, is 0.
    ui8 ShortValue(char ch) noexcept {
        const ui8 value = NBase64::DecodeTable.Values[static_cast<ui8>(ch)];
        return value < 64 ? value : 0;
    }

    bool IsPadding(char ch) noexcept {
        return ch == '=' || ch == ',';
    }

    // One group, unchecked: three bytes are always written.
    size_t DecodeSingleGroup(ui8* out, const char* in) noexcept {
        const ui8 a = ShortValue(in[0]);
        const ui8 b = ShortValue(in[1]);
        const ui8 c = ShortValue(in[2]);
        const ui8 d = ShortValue(in[3]);
        out[0] = static_cast<ui8>(a << 2 | b >> 4);
        out[1] = static_cast<ui8>(b << 4 | c >> 2);
        out[2] = static_cast<ui8>(c << 6 | d);
        if (IsPadding(in[3])) {
            // For "QQ==" the values 16, 16, 0, 0 give out[0] = 64 | 1 = 'A', and padding in both
            // last places gives a count of 1; padding only in the last place gives 2.
            return IsPadding(in[2]) ? 1 : 2;
        }
        return 3;
    }
}  // namespace

size_t Base64DecodeRaw(void* output, const char* begin, const char* end) {
    // The pair is copied once, on the first call, and reused afterwards.
    static const TBase64Codecs codecs = Base64Codecs();
    const size_t len = static_cast<size_t>(end - begin);
    if (len % 4 != 0) {
        ThrowWithLocation(TThrowLocation{"library/cpp/string_utils/base64/base64", 245},
                          "incorrect input length for base64 decode");
    }
    if (len > 7) {
        size_t written = 0;
        // An invalid character only ends the output early.
        codecs.Decode(begin, len, output, &written);
        return written;
    }
    // Once the multiple-of-4 check has passed, only lengths 0 and 4 are left below 8.
    if (len == 0) {
        return 0;
    }
    return DecodeSingleGroup(static_cast<ui8*>(output), begin);
}

TString Base64Decode(TStringBuf text) {
    TString result;
    // Room for 3 bytes per started group of 4 characters; for example, 8 characters give 6 bytes.
    result.resize((text.size() + 3) / 4 * 3);
    const size_t written = Base64DecodeRaw(result.Detach(), text.data(), text.data() + text.size());
    result.resize(written);
    return result;
}

TString Base64DecodeUnpadded(TStringBuf text) {
    const size_t len = text.size();
    // A remainder of 1 is dropped, and 2 or 3 characters are completed with padding. For example,
    // "QUJDREU" decodes "QUJD" to "ABC" and "REU=" to "DE".
    const size_t rest = len % 4;
    TString result;
    result.resize((len + 3) / 4 * 3);
    char* out = result.Detach();
    const char* const begin = text.data();
    size_t written = 0;
    if (len - rest > 0) {
        written = Base64DecodeRaw(out, begin, begin + len - rest);
    }
    if (rest >= 2) {
        char group[4] = {'=', '=', '=', '='};
        for (size_t i = 0; i < rest; ++i) {
            group[i] = begin[len - rest + i];
        }
        // The last group is written right after the bytes the first part produced, even when that
        // part stopped early.
        written += Base64DecodeRaw(out + written, group, group + 4);
    }
    result.resize(written);
    return result;
}
