#pragma once
// The runtime layer's exception classes. Every raise is a C++ throw of one of these (by value of a
// heap object's pointer is not used: throw by value, catch by reference). Class names reported to the
// user come from RTTI with the namespace removed (see ClassNameOf).
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <windows.h>

class Exception {
public:
    explicit Exception(std::string message, int helpContext = 0)
        : message_(std::move(message)), helpContext_(helpContext) {}
    virtual ~Exception() = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    const std::string& Message() const { return message_; }
    void SetMessage(std::string m) { message_ = std::move(m); }
    int HelpContext() const { return helpContext_; }

private:
    std::string message_;
    int helpContext_;
};

#define RT_DECLARE_EXCEPTION(Name, Base) \
    class Name : public Base {           \
    public:                              \
        using Base::Base;                \
    };

RT_DECLARE_EXCEPTION(EAbort, Exception)
RT_DECLARE_EXCEPTION(EOutOfMemory, Exception)
RT_DECLARE_EXCEPTION(EInOutError, Exception)
RT_DECLARE_EXCEPTION(EConvertError, Exception)
RT_DECLARE_EXCEPTION(EOSError, Exception)
RT_DECLARE_EXCEPTION(EFOpenError, Exception)
RT_DECLARE_EXCEPTION(EFCreateError, Exception)
RT_DECLARE_EXCEPTION(EReadError, Exception)
RT_DECLARE_EXCEPTION(EWriteError, Exception)
RT_DECLARE_EXCEPTION(EInvalidOperation, Exception)
RT_DECLARE_EXCEPTION(EInvalidPointer, Exception)
RT_DECLARE_EXCEPTION(EInvalidGraphic, Exception)
RT_DECLARE_EXCEPTION(ERegistryException, Exception)

// Errors the runtime raises itself; hardware faults derive from EExternal.
RT_DECLARE_EXCEPTION(EIntError, Exception)
RT_DECLARE_EXCEPTION(ERangeError, EIntError)
RT_DECLARE_EXCEPTION(EIntOverflow, EIntError)

class EExternal : public Exception {
public:
    using Exception::Exception;
    EXCEPTION_RECORD ExceptionRecord{};  // copy of the system's record (zeros for none)
};
RT_DECLARE_EXCEPTION(EExternalException, EExternal)
RT_DECLARE_EXCEPTION(EAccessViolation, EExternal)
RT_DECLARE_EXCEPTION(EPrivilege, EExternal)
RT_DECLARE_EXCEPTION(EStackOverflow, EExternal)
RT_DECLARE_EXCEPTION(EControlC, EExternal)
RT_DECLARE_EXCEPTION(EDivByZero, EExternal)
RT_DECLARE_EXCEPTION(EMathError, EExternal)
RT_DECLARE_EXCEPTION(EZeroDivide, EMathError)
RT_DECLARE_EXCEPTION(EOverflow, EMathError)
RT_DECLARE_EXCEPTION(EUnderflow, EMathError)
RT_DECLARE_EXCEPTION(EInvalidOp, EMathError)
// Reported when an exception leaves a noexcept function or nothing catches it (std::terminate).
RT_DECLARE_EXCEPTION(KpxTermination, Exception)

#undef RT_DECLARE_EXCEPTION

// Raise helpers with the runtime's standard texts.
[[noreturn]] void RaiseRangeError();     // "Range check error"
[[noreturn]] void RaiseIntOverflow();    // "Integer overflow"
[[noreturn]] void RaiseLastOSError();    // EOSError with the system's text of GetLastError()

// Class name of a polymorphic object from RTTI, demangled, namespaces removed ("ERangeError").
std::string ClassNameOf(const std::type_info& type);
// Message of any exception object: Exception::Message, std::exception::what, else empty.
std::string ExceptionMessageOf(const std::type_info& type, void* object);
// Whether an exception object's dynamic type derives from the class named `className` (via RTTI).
bool InheritsFrom(const std::type_info& type, const char* className);
