#pragma once
// Reference-counted interfaces of the library and their intrusive smart pointer. Counting is interlocked;
// an object is deleted by the Release that drops its count to 0. Nothing here raises.
#include <windows.h>

#include <utility>

// The three reference-counting slots every interface of the library starts with.
class IZunInterface {
  public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IZunInterface() = default;
};

// Implementation base: the count and the delete. Derived classes answer QueryInterface themselves.
class TZunInterfaced {
  public:
    TZunInterfaced() = default;
    TZunInterfaced(const TZunInterfaced&) = delete;
    TZunInterfaced& operator=(const TZunInterfaced&) = delete;
    virtual ~TZunInterfaced() = default;

  protected:
    ULONG DoAddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }
    ULONG DoRelease() {
        const LONG n = InterlockedDecrement(&refCount_);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }
    // Drops one reference only while more than `floor` (at least 1) are counted: the count left, else 0 and nothing
    // dropped.
    LONG ReleaseAbove(LONG floor) {
        for (LONG n = refCount_; n > floor; n = refCount_)
            if (InterlockedCompareExchange(&refCount_, n - 1, n) == n)
                return n - 1;
        return 0;
    }
    // A reference only while the object is still alive (count above 0): false once its destruction began.
    bool TryAddRef() {
        for (LONG n = refCount_; n > 0; n = refCount_)
            if (InterlockedCompareExchange(&refCount_, n + 1, n) == n) return true;
        return false;
    }

  private:
    volatile LONG refCount_ = 0;
};

// Implements the counting slots of interface I on top of TZunInterfaced.
#define ZUN_IMPLEMENT_REFCOUNT \
    ULONG AddRef() override {  \
        return DoAddRef();     \
    }                          \
    ULONG Release() override { \
        return DoRelease();    \
    }

// Intrusive pointer: holds one reference of an interface (or of any class with AddRef/Release).
template <typename T>
class TIntfPtr {
  public:
    TIntfPtr() = default;
    TIntfPtr(std::nullptr_t) {}
    TIntfPtr(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }
    TIntfPtr(const TIntfPtr& o) : TIntfPtr(o.p_) {}
    TIntfPtr(TIntfPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <typename U>
    TIntfPtr(const TIntfPtr<U>& o) : TIntfPtr(o.Get()) {}
    ~TIntfPtr() { Reset(); }
    TIntfPtr& operator=(TIntfPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const TIntfPtr& o) const { return p_ == o.p_; }

  private:
    T* p_ = nullptr;
};

// The interface `iid` of an object as T, or nil when the object is nil or does not support it.
template <typename T>
TIntfPtr<T> QueryIntf(IZunInterface* object, const GUID& iid) {
    void* p = nullptr;
    if (!object || object->QueryInterface(iid, &p) != S_OK || !p)
        return nullptr;
    TIntfPtr<T> result(static_cast<T*>(p));
    result->Release();  // the query's own reference
    return result;
}
