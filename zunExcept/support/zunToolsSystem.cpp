/*
 * Describes the running Windows version and, on the 9x line, reads free system resources through a
 * 16-bit call. GatherOsFacts fills a TOsFacts: GetVersionExA on 9x, and on NT RtlGetVersion or
 * GetVersionExW plus the native processor architecture and some system metrics. DescribeOS turns
 * those facts into a TOS with an enum and a display string. OS() computes that once and caches it
 * behind a three-state flag, so concurrent first callers share one result. GetFreeSystemResources
 * resolves the 16-bit loader routines exported from kernel32, loads user.exe and calls its routine
 * through CallThunk16.
 */
#include "zunExcept/support/zunTools.h"

#include <string>

#include "zunExcept/support/zunToolsInternal.h"

#include "zunExcept/support/zunLasting.h"
#include "zunExcept/support/zunStrings.h"

using namespace zunToolsDetail;

namespace {

// ---- 16-bit resources (9x line) ---------------------------------------------------------------------------

// Calls a 16-bit routine taking one word through QT_Thunk. The thunk uses the caller's frame below ebp as
// scratch space, hence the reserved locals; esp is saved around the call.
__attribute__((noinline)) WORD CallThunk16(void* qtThunk, DWORD proc16, WORD arg) {
    // The array is written and handed to an empty asm so the compiler keeps the 0x40 bytes of
    // frame the thunk scribbles on, rather than discarding an unused local.
    volatile uint8_t scratch[0x40];
    scratch[0] = 0;
    asm volatile("" : : "r"(scratch) : "memory");
    // The 16-bit target travels in edx, the word argument is pushed from cx, and the low word of
    // eax is taken as the result.
    DWORD eax = reinterpret_cast<uintptr_t>(qtThunk), edx = proc16, ecx = arg;
    // esi holds esp across the call and restores it afterwards. ebx and edi are listed as
    // clobbered so the compiler keeps nothing live in them across the thunk.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushw %%cx\n\t"
        "call *%%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "+a"(eax), "+d"(edx), "+c"(ecx)
        :
        : "esi", "edi", "ebx", "memory", "cc");
    return static_cast<WORD>(eax);
}

}  // namespace

// ---- System description -----------------------------------------------------------------------------------

bool ReadNtVersion(TRtlGetVersion rtlGetVersion, TGetVersionExW getVersionExW, TOsFacts& facts) {
    // RtlGetVersion counts as successful on status 0. Otherwise GetVersionExW is tried with the
    // extended record size and then the basic one. recordSize tells DescribeOS which fields were
    // filled. When everything fails, the version is zeroed and recordSize is 0.
    facts.version = {};
    facts.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (rtlGetVersion && rtlGetVersion(&facts.version) == 0) {
        facts.recordSize = sizeof(OSVERSIONINFOEXW);
        return true;
    }
    for (DWORD size : {DWORD{sizeof(OSVERSIONINFOEXW)}, DWORD{sizeof(OSVERSIONINFOW)}}) {
        // The record is cleared before each attempt, so a failed extended call leaves nothing
        // behind for the basic one.
        facts.version = {};
        facts.version.dwOSVersionInfoSize = size;
        if (getVersionExW && getVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&facts.version))) {
            facts.recordSize = size;
            return true;
        }
    }
    facts.version = {};
    facts.recordSize = 0;
    return false;
}

TOS DescribeOS(const TOsFacts& facts) {
    const OSVERSIONINFOEXW& v = facts.version;
    TOS os;
    os.major = v.dwMajorVersion;
    os.minor = v.dwMinorVersion;
    os.spStr.assign(v.szCSDVersion, wcsnlen(v.szCSDVersion, 128));
    os.win9x = v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    os.winNt = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    // On the 9x line only the low word is the build. For example, 0x040A08AE gives build 2222.
    os.build = os.win9x ? (v.dwBuildNumber & 0xFFFF) : v.dwBuildNumber;
    if (os.win9x) {
        TOsEnum e = osNone;
        // With major 4: minor 0 and build 950 give osWin95, while build 1111 gives osWin95osr2.
        // Minor 10 with build 1998 gives osWin98, 2222 gives osWin98se and 3000 gives osWinME.
        if (os.major == 4) {
            if (os.minor < 10)
                e = os.build <= 1000 ? osWin95 : osWin95osr2;
            else if (os.minor == 10)
                e = os.build > 2700 ? osWinME : (os.build <= 2000 ? osWin98 : osWin98se);
            else if (os.minor <= 90)
                e = osWinME;
            else
                e = osWin9xNew;
        } else if (os.major > 4) {
            e = osWin9xNew;
        }
        os.win9xEnum = os.Enum = e;
    } else if (os.winNt) {
        const bool workstation = v.wProductType == VER_NT_WORKSTATION;
        auto pick = [workstation](TOsEnum ws, TOsEnum server) { return workstation ? ws : server; };
        TOsEnum e = osWinNtNew;
        switch (os.major) {
            case 0:
            case 1:
            case 2:
            case 3:
                e = osWinNtOld;
                break;
            case 4:
                e = osWinNt4;
                break;
            case 5:
                // Minor 0 is osWin2k. Minor 1, or a workstation with any other minor, is osWinXP,
                // so 5.2 on a workstation also gives osWinXP. Other servers are osWin2003.
                e = os.minor == 0 ? osWin2k : (os.minor == 1 || workstation) ? osWinXP : osWin2003;
                break;
            case 6:
                switch (os.minor) {
                    case 0:
                        e = pick(osWinVista, osWin2008);
                        break;
                    case 1:
                        e = pick(osWin7, osWin2008r2);
                        break;
                    case 2:
                        e = pick(osWin8, osWin2012);
                        break;
                    case 3:
                        e = pick(osWin81, osWin2012r2);
                        break;
                    default:
                        e = osWinNtNew;
                }
                break;
            // Every 10.x, workstation or server, maps to osWin10.
            case 10:
                e = osWin10;
                break;
            default:
                e = osWinNtNew;
        }
        os.winNtEnum = os.Enum = e;
        // With the extended record, the service pack number is read directly. Otherwise it is
        // parsed from spStr after its first 13 characters, so "Service Pack 3" yields 3.
        if (facts.recordSize >= sizeof(OSVERSIONINFOEXW))
            os.spNo = v.wServicePackMajor;
        else if (os.spStr.size() > 13)
            os.spNo = static_cast<uint32_t>(StrToIntEx(false, os.spStr.c_str() + 13, int(os.spStr.size() - 13)));
        os.x64 = facts.x64;
    }
    // The base text is COsDescr indexed by the enum. The NT suffixes are appended in a fixed
    // order, and Media Center is added only for enums before osWinVista.
    os.description = COsDescr[os.Enum];
    if (os.winNt) {
        if (facts.serverR2)
            os.description += L" R2";
        if (facts.tabletPc)
            os.description += L" Tablet PC";
        if (facts.starter)
            os.description += L" Starter";
        if (os.Enum < osWinVista && facts.mediaCenter)
            os.description += L" Media Center";
        if (os.x64)
            os.description += L" x64";
        if (!os.spStr.empty())
            os.description += L" " + os.spStr;
    }
    return os;
}

namespace {
constinit TLasting<TOS> osStore;
TOS& os_ = osStore.value;
volatile LONG osReady = 0;  // 0 not computed, 1 being computed, 2 ready

TOsFacts GatherOsFacts() {
    TOsFacts facts;
    if (IsWin9x()) {
        OSVERSIONINFOA a{};
        a.dwOSVersionInfoSize = sizeof a;
        if (GetVersionExA(&a)) {
            facts.recordSize = sizeof a;
            facts.version.dwMajorVersion = a.dwMajorVersion;
            facts.version.dwMinorVersion = a.dwMinorVersion;
            facts.version.dwBuildNumber = a.dwBuildNumber;
            facts.version.dwPlatformId = a.dwPlatformId;
            // Each CSD byte is widened through unsigned char so characters above 0x7F are not
            // sign-extended. Copying stops at the first zero or after 128 characters.
            for (int i = 0; i < 128 && a.szCSDVersion[i]; ++i)
                facts.version.szCSDVersion[i] = static_cast<unsigned char>(a.szCSDVersion[i]);
        }
        return facts;
    }
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // When RtlGetVersion is missing, null is passed and ReadNtVersion falls back to GetVersionExW.
    // Its result is ignored here, so a failure leaves zeroed version facts.
    auto rtl = ntdll ? reinterpret_cast<TRtlGetVersion>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    ReadNtVersion(rtl, &GetVersionExW, facts);
    using TGetNativeSystemInfo = void(WINAPI*)(SYSTEM_INFO*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    // GetNativeSystemInfo is resolved at run time. Without it, facts.x64 stays as TOsFacts
    // initialises it.
    if (auto native =
            kernel ? reinterpret_cast<TGetNativeSystemInfo>(GetProcAddress(kernel, "GetNativeSystemInfo")) : nullptr) {
        SYSTEM_INFO si{};
        native(&si);
        facts.x64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    }
    facts.serverR2 = GetSystemMetrics(89) != 0;
    facts.tabletPc = GetSystemMetrics(86) != 0;
    facts.starter = GetSystemMetrics(88) != 0;
    facts.mediaCenter = GetSystemMetrics(87) != 0;
    return facts;
}
}  // namespace

const TOS& OS() {
    // Once osReady is 2 the cached value is read without any interlocked call.
    if (osReady == 2)
        return os_;
    // Only the caller that moves osReady from 0 to 1 computes the description; it then publishes
    // 2. Other callers that arrive meanwhile yield with Sleep(0) until 2 appears.
    if (InterlockedCompareExchange(&osReady, 1, 0) == 0) {
        os_ = DescribeOS(GatherOsFacts());
        InterlockedExchange(&osReady, 2);
    } else {
        while (osReady != 2)
            Sleep(0);
    }
    return os_;
}

WORD GetFreeSystemResources(WORD resourceKind) {
    // The result is 0 on NT and whenever a routine, user.exe or its export cannot be obtained, so
    // 0 doubles as the failure value.
    if (!IsWin9x())
        return 0;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel)
        return 0;
    using TLoadLibrary16 = DWORD(WINAPI*)(LPCSTR);
    using TFreeLibrary16 = void(WINAPI*)(DWORD);
    using TGetProcAddress16 = DWORD(WINAPI*)(DWORD, LPCSTR);
    auto load16 = reinterpret_cast<TLoadLibrary16>(GetProcAddress(kernel, MAKEINTRESOURCEA(35)));
    auto free16 = reinterpret_cast<TFreeLibrary16>(GetProcAddress(kernel, MAKEINTRESOURCEA(36)));
    auto proc16 = reinterpret_cast<TGetProcAddress16>(GetProcAddress(kernel, MAKEINTRESOURCEA(37)));
    void* thunk = reinterpret_cast<void*>(GetProcAddress(kernel, "QT_Thunk"));
    if (!load16 || !free16 || !proc16 || !thunk)
        return 0;
    const DWORD user = load16("user.exe");
    // Values below 32 from load16 are treated as a failed load.
    if (user < 32)
        return 0;
    const DWORD fn = proc16(user, "GetFreeSystemResources");
    const WORD result = fn ? CallThunk16(thunk, fn, resourceKind) : 0;
    // The 16-bit module is released whether or not the export was found.
    free16(user);
    return result;
}
