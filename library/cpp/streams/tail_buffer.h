#pragma once

// Objects that carry a byte buffer of run-time length right behind them, in
// one allocation with the object.
//
//   class TImpl: public TTailBuffer<TImpl> { ... Tail() ... };
//   TImpl* impl = TImpl::Create(bufLen, args...);   // TImpl(args...)
//   TImpl::Destroy(impl);

#include <cstddef>
#include <new>
#include <utility>

template <typename TDerived>
class TTailBuffer {
public:
    // Builds TDerived(args...) with bufLen bytes behind it; nothing leaks when
    // the constructor throws.
    template <typename... TArgs>
    static TDerived* Create(size_t bufLen, TArgs&&... args) {
        void* memory = ::operator new(sizeof(TDerived) + bufLen);
        try {
            return new (memory) TDerived(std::forward<TArgs>(args)...);
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
    }

    // Null does nothing.
    static void Destroy(TDerived* object) noexcept {
        if (object) {
            object->~TDerived();
            ::operator delete(object);
        }
    }

    struct TDestroy {
        void operator()(TDerived* object) const noexcept { Destroy(object); }
    };

protected:
    // The buffer behind the object.
    char* Tail() noexcept { return reinterpret_cast<char*>(static_cast<TDerived*>(this) + 1); }
};
