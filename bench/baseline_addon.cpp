// The floor that the module's calls are measured against: a Node-API module
// whose functions take the same string and do nothing with it ("empty"), only
// convert it to UTF-8 as the module does ("utf8"), or also make a new string
// of those bytes, as mask does with an ASCII text ("copy"); and the least that
// any search of a large text from Node must do: fetch its UTF-8 bytes in one
// pass into a buffer that is already resident ("fetch"), or into the fresh
// memory that the module takes for a text larger than a thread keeps between
// calls ("fetchFresh": the module's own buffer, without the search).
//
//   const baseline = require('build/bench/baseline.node');
//   baseline.empty(text); baseline.utf8(text); baseline.copy(text); baseline.fetch(text);
//   baseline.fetchFresh(text);

#include <node_api.h>

#include <memory>
#include <vector>

#include "js/native/lib/text_buffer.h"

namespace {
    napi_value Argument(napi_env env, napi_callback_info info) {
        size_t count = 1;
        napi_value argument = nullptr;
        napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
        napi_valuetype type = napi_undefined;
        if (count != 1 || napi_typeof(env, argument, &type) != napi_ok || type != napi_string) {
            napi_throw_type_error(env, nullptr, "a string is expected");
            return nullptr;
        }
        return argument;
    }

    napi_value Empty(napi_env env, napi_callback_info info) {
        Argument(env, info);
        return nullptr;
    }

    // The bytes' length; the conversion is the work.
    napi_value Utf8(napi_env env, napi_callback_info info) {
        const napi_value argument = Argument(env, info);
        if (!argument) {
            return nullptr;
        }
        char small[4096];
        size_t length = 0;
        if (napi_get_value_string_utf8(env, argument, small, sizeof(small), &length) != napi_ok) {
            return nullptr;
        }
        if (length + 5 >= sizeof(small)) {
            napi_get_value_string_utf8(env, argument, nullptr, 0, &length);
            const std::unique_ptr<char[]> bytes(new char[length + 1]);
            napi_get_value_string_utf8(env, argument, bytes.get(), length + 1, &length);
        }
        napi_value result = nullptr;
        napi_create_double(env, static_cast<double>(length), &result);
        return result;
    }

    // The UTF-8 bytes of the argument in one pass, into room for three bytes
    // a unit that the thread keeps: after the first call with a text of this
    // size, no page is new.
    const char* FetchUtf8(napi_env env, napi_value argument, size_t* length) {
        thread_local std::vector<char> bytes;
        size_t units = 0;
        napi_get_value_string_utf16(env, argument, nullptr, 0, &units);
        if (bytes.size() < 3 * units + 1) {
            bytes.resize(3 * units + 1);
        }
        napi_get_value_string_utf8(env, argument, bytes.data(), bytes.size(), length);
        return bytes.data();
    }

    // A Latin-1 string of the UTF-8 bytes.
    napi_value Copy(napi_env env, napi_callback_info info) {
        const napi_value argument = Argument(env, info);
        if (!argument) {
            return nullptr;
        }
        size_t length = 0;
        const char* bytes = FetchUtf8(env, argument, &length);
        napi_value result = nullptr;
        napi_create_string_latin1(env, bytes, length, &result);
        return result;
    }

    // The bytes' length; fetching them is the work.
    napi_value Fetch(napi_env env, napi_callback_info info) {
        const napi_value argument = Argument(env, info);
        if (!argument) {
            return nullptr;
        }
        size_t length = 0;
        FetchUtf8(env, argument, &length);
        napi_value result = nullptr;
        napi_create_double(env, static_cast<double>(length), &result);
        return result;
    }
    // The bytes' length; fetching them into a buffer reserved as the module
    // reserves it, and returning that buffer, is the work.
    napi_value FetchFresh(napi_env env, napi_callback_info info) {
        const napi_value argument = Argument(env, info);
        if (!argument) {
            return nullptr;
        }
        size_t units = 0;
        size_t length = 0;
        napi_get_value_string_utf16(env, argument, nullptr, 0, &units);
        {
            TTextBuffer buffer;
            buffer.Reserve(3 * units + 1, units + 1);
            napi_get_value_string_utf8(env, argument, buffer.Data(), buffer.Capacity(), &length);
        }
        napi_value result = nullptr;
        napi_create_double(env, static_cast<double>(length), &result);
        return result;
    }
}  // namespace

NAPI_MODULE_INIT() {
    const napi_property_descriptor functions[] = {
        {"empty", nullptr, Empty, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"utf8", nullptr, Utf8, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"copy", nullptr, Copy, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"fetch", nullptr, Fetch, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"fetchFresh", nullptr, FetchFresh, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
    return exports;
}
