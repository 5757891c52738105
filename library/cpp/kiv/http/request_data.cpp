/*
 * Builds the bytes of a plain-HTTP request in three forms. The GET and POST builders write the
 * request head into a buffer sized up front and record it as the first part. POST adds the message
 * data as a second part, and the full builder sends the message data alone. RequestMethod reads
 * the method back from the builder pointer or from the data, and IsIdempotentMethod tests it
 * against a fixed list.
 */
#include "library/cpp/kiv/http/request_data.h"

#include "util/stream/mem.h"

namespace NKiv::NHttp {
    namespace {
        // Writes the port only when the address spelled one, so "h:80" keeps its ":80" and "h"
        // stays bare.
        void WriteHost(TMemoryOutput& out, const TParsedLocation& location) {
            out << "\r\nHost: " << location.Host;
            if (!location.Port.empty()) {
                out << ":" << location.Port;
            }
        }

        // Views Mem from its start up to out's write position. It must run after the last write,
        // and Mem must not be resized afterwards or the view would dangle.
        void FinishHead(TRequestData& data, const TMemoryOutput& out) {
            data.Parts.push_back(TStringBuf(data.Mem.data(), out.Buf() - data.Mem.data()));
        }
    }  // namespace

    THolder<TRequestData> BuildGetRequestData(const TMessage& message, const TParsedLocation& location) {
        auto data = MakeHolder<TRequestData>();
        // The fixed text of a GET head ("GET /", "?", " HTTP/1.1", "\r\nHost: ", ":", "\r\n\r\n")
        // is 28 bytes, which fits within the 50 added to the variable lengths.
        data->Mem.resize(location.Service.size() + location.Host.size() + location.Port.size() +
                         message.Data.size() + 50);
        TMemoryOutput out(data->Mem.data(), data->Mem.size());
        out << "GET /" << location.Service;
        if (!message.Data.empty()) {
            out << "?" << message.Data;
        }
        out << " HTTP/1.1";
        WriteHost(out, location);
        out << "\r\n\r\n";
        FinishHead(*data, out);
        return data;
    }

    THolder<TRequestData> BuildPostRequestData(const TMessage& message, const TParsedLocation& location) {
        auto data = MakeHolder<TRequestData>();
        // The fixed POST text is 46 bytes plus at most 20 digits of Content-Length, so at most 66
        // bytes, which fits within the 100 added.
        data->Mem.resize(location.Service.size() + location.Host.size() + location.Port.size() + 100);
        TMemoryOutput out(data->Mem.data(), data->Mem.size());
        out << "POST /" << location.Service << " HTTP/1.1";
        WriteHost(out, location);
        out << "\r\nContent-Length: " << message.Data.size() << "\r\n\r\n";
        FinishHead(*data, out);
        data->Data = message.Data;
        // The part views data->Data, which the holder owns, so it stays valid after the message is
        // gone.
        data->Parts.push_back(data->Data);
        return data;
    }

    THolder<TRequestData> BuildFullRequestData(const TMessage& message, const TParsedLocation&) {
        auto data = MakeHolder<TRequestData>();
        data->Data = message.Data;
        data->Parts.push_back(data->Data);
        return data;
    }

    TStringBuf RequestMethod(TRequestBuilder builder, const TMessage& message) noexcept {
        // Compares builder addresses, so only these two exact functions count as GET and POST.
        if (builder == &BuildGetRequestData) {
            return "GET";
        }
        if (builder == &BuildPostRequestData) {
            return "POST";
        }
        const TStringBuf data = message.Data.View();
        // Takes the data up to the first space; "PUT /x HTTP/1.1" gives "PUT". With no space,
        // substr takes the whole data, and empty data gives an empty method.
        return data.substr(0, data.find(' '));
    }

    bool IsIdempotentMethod(TStringBuf method) noexcept {
        // The comparison is exact and case-sensitive, so "get" is not idempotent.
        for (const TStringBuf idempotent : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"}) {
            if (method == idempotent) {
                return true;
            }
        }
        return false;
    }
}  // namespace NKiv::NHttp
