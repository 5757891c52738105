#include "library/cpp/json/writer/json.h"

namespace NJsonWriter {
    namespace {
        constexpr TStringBuf SourcePath = "library/cpp/json/writer/json";
        constexpr char HexDigits[] = "0123456789ABCDEF";

        constexpr std::array<bool, 256> MakeEscapedChars() {
            std::array<bool, 256> table{};
            for (int ch = 0; ch < 0x20; ++ch) {
                table[ch] = true;
            }
            for (unsigned char ch : {'"', '&', '\'', '/', '<', '>', '\\'}) {
                table[ch] = true;
            }
            table[0xE2] = true;
            return table;
        }

        const char* EntityName(EJsonEntity entity) noexcept {
            switch (entity) {
                case JE_OUTER_SPACE:
                    return "JE_OUTER_SPACE";
                case JE_LIST:
                    return "JE_LIST";
                case JE_OBJECT:
                    return "JE_OBJECT";
                case JE_PAIR:
                    return "JE_PAIR";
            }
            return "?";
        }

        TError ErrorAt(int line) {
            return TThrowLocation{SourcePath, line} + TError();
        }
    }  // namespace

    constinit const std::array<bool, 256> EscapedChars = MakeEscapedChars();

    TWriter::TWriter(IOutputStream* out)
        : Out_(out)
        , OwnStream_(out ? nullptr : MakeHolder<TStringStream>())
        , Buf_(out ? nullptr : &OwnStream_->Str())
        , Stack_{JE_OUTER_SPACE} {
        if (!Out_) {
            Out_ = OwnStream_.get();
        }
    }

    TWriter::~TWriter() = default;

    EJsonEntity TWriter::Top() const {
        if (Stack_.empty()) {
            throw ErrorAt(62) << "JSON writer: stack empty";
        }
        return Stack_.back();
    }

    void TWriter::PopState() {
        const EJsonEntity top = Top();
        Stack_.pop_back();
        switch (top) {
            case JE_LIST:
                WriteChar(']');
                break;
            case JE_OBJECT:
                WriteChar('}');
                break;
            case JE_PAIR:
                break;
            case JE_OUTER_SPACE:
                throw ErrorAt(62) << "JSON writer: stack empty";
        }
        NeedComma_ = true;
    }

    void TWriter::EndState(EJsonEntity expected) {
        const EJsonEntity top = Top();
        if (top != expected) {
            throw ErrorAt(80) << "JSON writer: unexpected value " << EntityName(top) << " on the stack";
        }
        PopState();
    }

    void TWriter::BeginValue() {
        if (Top() == JE_OBJECT) {
            throw ErrorAt(124) << "JSON writer: value written, but expected a key:value pair";
        }
        if (NeedComma_) {
            WriteChar(',');
        }
        NeedComma_ = true;
    }

    void TWriter::WriteKey(TStringBuf key) {
        if (Top() != JE_OBJECT) {
            throw ErrorAt(132) << "JSON writer: key written outside of an object";
        }
        if (NeedComma_) {
            WriteChar(',');
        }
        Stack_.push_back(JE_PAIR);
        NeedComma_ = false;
        WriteEscapedString(key);
        WriteChar(':');
    }

    void TWriter::Open(EJsonEntity container) {
        BeginValue();
        WriteChar(container == JE_LIST ? '[' : '{');
        Stack_.push_back(container);
        NeedComma_ = false;
    }

    void TWriter::WriteRaw(TStringBuf text) {
        Write(text.data(), text.size());
    }

    void TWriter::WriteEscapedString(TStringBuf text) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const size_t len = text.size();
        WriteChar('"');
        size_t run = 0;  // start of the bytes not yet written
        for (size_t i = 0; i < len; ++i) {
            const unsigned char ch = bytes[i];
            if (!EscapedChars[ch]) {
                continue;
            }
            char escape[6] = {'\\', 0, 0, 0, 0, 0};
            size_t escapeLen = 2;
            size_t consumed = 1;
            switch (ch) {
                case '\b':
                    escape[1] = 'b';
                    break;
                case '\t':
                    escape[1] = 't';
                    break;
                case '\n':
                    escape[1] = 'n';
                    break;
                case '\f':
                    escape[1] = 'f';
                    break;
                case '\r':
                    escape[1] = 'r';
                    break;
                case '"':
                case '\\':
                    escape[1] = static_cast<char>(ch);
                    break;
                case 0xE2:
                    // U+2028 and U+2029 end a line in JavaScript source.
                    if (i + 2 < len && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
                        escape[1] = 'u';
                        escape[2] = '2';
                        escape[3] = '0';
                        escape[4] = '2';
                        escape[5] = bytes[i + 2] == 0xA8 ? '8' : '9';
                        escapeLen = 6;
                        consumed = 3;
                        break;
                    }
                    continue;
                default:
                    if (ch >= 0x20) {
                        continue;  // '&', '\'', '/', '<', '>' stay as they are
                    }
                    escape[1] = 'u';
                    escape[2] = '0';
                    escape[3] = '0';
                    escape[4] = HexDigits[ch >> 4];
                    escape[5] = HexDigits[ch & 0xF];
                    escapeLen = 6;
                    break;
            }
            if (run < i) {
                Write(text.data() + run, i - run);
            }
            Write(escape, escapeLen);
            i += consumed - 1;
            run = i + 1;
        }
        if (run < len) {
            Write(text.data() + run, len - run);
        }
        WriteChar('"');
    }

    void TWriter::FlushTo(IOutputStream* out) {
        if (!OwnStream_) {
            throw ErrorAt(486) << "JSON writer: FlushTo() called but writing to an external stream";
        }
        if (!out) {
            return;  // nowhere to put it: the text stays
        }
        if (!Buf_->empty()) {
            out->Write(Buf_->data(), Buf_->size());
        }
        OwnStream_->Clear();
    }
}  // namespace NJsonWriter
