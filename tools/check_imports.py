#!/usr/bin/python3
"""Fails when a program imports a library that is not the system's (the programs link everything else in), with
--not one of the named libraries, with --absent one of the named functions (from any library), or with --windows2000
a function that Windows 2000 lacks (NEWER_THAN_2000, which names the first Windows that has each).
Usage: check_imports.py <objdump> [--not name.dll,...] [--absent Function,...] [--windows2000] <exe>...
"""
import subprocess
import sys

SYSTEM = {'advapi32.dll', 'comctl32.dll', 'comdlg32.dll', 'gdi32.dll', 'kernel32.dll', 'msvcrt.dll', 'ole32.dll',
          'oleaut32.dll', 'shell32.dll', 'user32.dll', 'version.dll', 'ws2_32.dll', 'wsock32.dll', 'winmm.dll'}

# Functions of the system's libraries that Windows 2000 lacks, each with the first Windows that has it: the minimum
# supported client (or server, where a server release came first) that the Win32 API reference gives for it. Those a
# C or C++ runtime, a thread library or a crash reporter is likely to bind: exception and context capture, module
# and process queries, fiber-local storage, the Vista synchronisation calls (slim reader/writer locks, condition
# variables, one-time initialisation), and the newer clock, file, registry and window calls.
_XP = 'XP'
NEWER_THAN_2000 = {
    # kernel32 (ntdll's forwards included)
    'AddVectoredExceptionHandler': _XP, 'RemoveVectoredExceptionHandler': _XP, 'RtlCaptureContext': _XP,
    'RtlCaptureStackBackTrace': _XP, 'GetModuleHandleExA': _XP, 'GetModuleHandleExW': _XP, 'GetProcessId': 'XP SP1',
    'GetNativeSystemInfo': _XP, 'IsWow64Process': 'XP SP2', 'GetSystemTimes': 'XP SP1', 'SetDllDirectoryA': 'XP SP1',
    'SetDllDirectoryW': 'XP SP1', 'GetDllDirectoryA': 'XP SP1', 'GetDllDirectoryW': 'XP SP1',
    'EncodePointer': 'XP SP2', 'DecodePointer': 'XP SP2', 'CheckRemoteDebuggerPresent': 'XP SP1',
    'DebugActiveProcessStop': _XP, 'AttachConsole': _XP, 'HeapSetInformation': _XP, 'HeapQueryInformation': _XP,
    'TzSpecificLocalTimeToSystemTime': _XP, 'GetSystemWow64DirectoryA': _XP, 'GetSystemWow64DirectoryW': _XP,
    'ConvertFiberToThread': _XP, 'CreateFiberEx': _XP, 'GetLogicalProcessorInformation': 'XP SP3',
    'AddVectoredContinueHandler': 'Server 2003', 'RemoveVectoredContinueHandler': 'Server 2003',
    'FlsAlloc': 'Server 2003', 'FlsFree': 'Server 2003', 'FlsGetValue': 'Server 2003', 'FlsSetValue': 'Server 2003',
    'GetTickCount64': 'Vista', 'InitializeSRWLock': 'Vista', 'AcquireSRWLockExclusive': 'Vista',
    'AcquireSRWLockShared': 'Vista', 'ReleaseSRWLockExclusive': 'Vista', 'ReleaseSRWLockShared': 'Vista',
    'InitializeConditionVariable': 'Vista', 'SleepConditionVariableCS': 'Vista', 'SleepConditionVariableSRW': 'Vista',
    'WakeConditionVariable': 'Vista', 'WakeAllConditionVariable': 'Vista', 'InitOnceInitialize': 'Vista',
    'InitOnceExecuteOnce': 'Vista', 'InitOnceBeginInitialize': 'Vista', 'InitOnceComplete': 'Vista',
    'InitializeCriticalSectionEx': 'Vista', 'CreateEventExA': 'Vista', 'CreateEventExW': 'Vista',
    'CreateMutexExA': 'Vista', 'CreateMutexExW': 'Vista', 'CreateSemaphoreExW': 'Vista', 'GetThreadId': 'Vista',
    'GetProcessIdOfThread': 'Vista', 'QueryFullProcessImageNameA': 'Vista', 'QueryFullProcessImageNameW': 'Vista',
    'GetFinalPathNameByHandleA': 'Vista', 'GetFinalPathNameByHandleW': 'Vista', 'GetErrorMode': 'Vista',
    'GetCurrentProcessorNumber': 'Vista', 'CancelIoEx': 'Vista', 'FlushProcessWriteBuffers': 'Vista',
    'QueryThreadCycleTime': 'Vista', 'GetFileInformationByHandleEx': 'Vista', 'SetFileInformationByHandle': 'Vista',
    'CreateSymbolicLinkA': 'Vista', 'CreateSymbolicLinkW': 'Vista',
    'TryAcquireSRWLockExclusive': '7', 'TryAcquireSRWLockShared': '7', 'SetThreadErrorMode': '7',
    'GetThreadErrorMode': '7', 'RaiseFailFastException': '7', 'GetSystemTimePreciseAsFileTime': '8',
    # user32
    'RegisterRawInputDevices': _XP, 'GetRawInputData': _XP, 'PrintWindow': _XP, 'GetLayeredWindowAttributes': _XP,
    'SetProcessDPIAware': 'Vista', 'ChangeWindowMessageFilter': 'Vista', 'ChangeWindowMessageFilterEx': '7',
    # advapi32
    'CreateWellKnownSid': _XP, 'IsWellKnownSid': _XP, 'RegGetValueA': 'Vista', 'RegGetValueW': 'Vista',
    'RegDeleteTreeA': 'Vista', 'RegDeleteTreeW': 'Vista', 'RegSetKeyValueA': 'Vista', 'RegSetKeyValueW': 'Vista',
    # shell32, comctl32
    'SHGetKnownFolderPath': 'Vista', 'TaskDialog': 'Vista', 'TaskDialogIndirect': 'Vista',
}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, failed = sys.argv[1], False
    exes, refused, absent, newer = sys.argv[2:], set(), set(), {}
    while exes and exes[0] in ('--not', '--absent', '--windows2000'):
        if exes[0] == '--windows2000':
            newer = NEWER_THAN_2000
            exes = exes[1:]
            continue
        if len(exes) < 2:
            sys.exit(__doc__)
        names = {n.strip() for n in exes[1].split(',') if n.strip()}
        if exes[0] == '--not':
            refused |= {n.lower() for n in names}
        else:
            absent |= names
        exes = exes[2:]
    if not exes:
        sys.exit(__doc__)
    for exe in exes:
        out = subprocess.run([objdump, '-p', exe], capture_output=True, text=True, check=True).stdout
        dlls, functions = imports(out)
        foreign = sorted(n for n in dlls if n.lower() not in SYSTEM or n.lower() in refused)
        if foreign:
            failed = True
            print(f'{exe}: imports {", ".join(foreign)}')
        bound = sorted(f'{dll}!{name}' for dll, name in functions if name in absent)
        if bound:
            failed = True
            print(f'{exe}: imports {", ".join(bound)}')
        late = sorted(f'{dll}!{name} ({newer[name]})' for dll, name in functions if name in newer)
        if late:
            failed = True
            print(f'{exe}: imports {", ".join(late)}, which Windows 2000 lacks')
    if failed:
        sys.exit(1)
    print(f'{len(exes)} programs import system libraries only' +
          (f', none of {", ".join(sorted(refused))}' if refused else '') +
          (f', none of the functions {", ".join(sorted(absent))}' if absent else '') +
          (f', none of the {len(newer)} functions that Windows 2000 lacks' if newer else ''))


def imports(dump):
    """The imported libraries and (library, function) pairs of `objdump -p` output."""
    dlls, functions, dll = [], [], None
    for line in dump.splitlines():
        if 'DLL Name:' in line:
            dll = line.split(':', 1)[1].strip()
            dlls.append(dll)
            continue
        fields = line.split()
        # Import lines: "<vma> <hint> <name>"; a blank line ends the library's list.
        if not fields:
            dll = None
        elif dll and len(fields) == 3 and fields[1].isdigit() and all(c in '0123456789abcdef' for c in fields[0]):
            functions.append((dll, fields[2]))
    return dlls, functions


if __name__ == '__main__':
    main()
