/*
 * The raise helpers throw the runtime's exception classes with fixed or system texts. The RTTI
 * helpers describe exception objects known only by type_info and address: a demangled class name
 * without namespaces, whether a class of a given name is among the type's bases, and the object's
 * message.
 */
#include "Runtime/Exceptions.h"

#include <cxxabi.h>
#include <cstdlib>
#include <cstring>

void RaiseRangeError() {
    throw ERangeError("Range check error");
}

void RaiseIntOverflow() {
    throw EIntOverflow("Integer overflow");
}

void RaiseLastOSError() {
    DWORD code = GetLastError();
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) buf[--n] = 0;
    // Trailing line breaks, spaces and full stops were cut from the system text, so a text ending
    // "denied.\r\n" ends the message as "denied".
    std::string text = "System Error.  Code: " + std::to_string(code) + ".\r\n" + buf;
    throw EOSError(text);
}

std::string ClassNameOf(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    // Drop namespaces and template arguments' qualification at the top level only.
    size_t angle = name.find('<');
    // Only a "::" before the first '<' counts: "Runtime::TList<std::string>" gives
    // "TList<std::string>".
    size_t scope = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

namespace {

// Walks the single and multiple inheritance graph of gcc's RTTI.
bool DerivesFrom(const std::type_info* type, const char* className) {
    if (!type) return false;
    // Names are compared after ClassNameOf, so equally named classes in different namespaces
    // match.
    if (ClassNameOf(*type) == className) return true;
    if (auto si = dynamic_cast<const abi::__si_class_type_info*>(type)) return DerivesFrom(si->__base_type, className);
    if (auto vmi = dynamic_cast<const abi::__vmi_class_type_info*>(type)) {
        for (unsigned i = 0; i < vmi->__base_count; ++i)
            if (DerivesFrom(vmi->__base_info[i].__base_type, className)) return true;
    }
    return false;
}

// Adjusts a thrown object pointer to a base class subobject (nullptr when not a base).
template <typename Base>
Base* AsBase(const std::type_info& type, void* object) {
    void* p = object;
    if (typeid(Base) == type) return static_cast<Base*>(p);
    // __do_catch applies the matching of a catch clause and moves p to the Base subobject.
    if (typeid(Base).__do_catch(&type, &p, 1)) return static_cast<Base*>(p);
    return nullptr;
}

}  // namespace

bool InheritsFrom(const std::type_info& type, const char* className) {
    return DerivesFrom(&type, className);
}

std::string ExceptionMessageOf(const std::type_info& type, void* object) {
    if (!object) return {};
    // Exception is tried first; a class derived from neither gives an empty message.
    if (auto e = AsBase<Exception>(type, object)) return e->Message();
    if (auto e = AsBase<std::exception>(type, object)) return e->what();
    return {};
}
