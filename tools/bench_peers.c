/* Decoder throughput of the native peers over a code file, not a test: a linear sweep (one byte on an invalid
 * instruction) repeated for at least the given time, decode-only by Zydis (libzydis-dev) and by capstone
 * (libcapstone-dev, cs_disasm_iter with details off), 32-bit code.
 *   bench_peers <code.bin> <address> <seconds>   prints "zydis|capstone instructions seconds"
 * Built by bench_decoder.py with the host compiler: cc -O2 bench_peers.c -lZydis -lcapstone */
#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Zydis(const uint8_t* code, size_t size, double seconds) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisDecodedInstruction insn;
    unsigned long long count = 0;
    const double start = Now();
    double elapsed;
    do {
        size_t off = 0;
        while (off < size) {
            if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, ZYAN_NULL, code + off, size - off, &insn)))
                off += insn.length;
            else
                off += 1;
            ++count;
        }
        elapsed = Now() - start;
    } while (elapsed < seconds);
    printf("zydis %llu %.6f\n", count, elapsed);
}

static void Capstone(const uint8_t* code, size_t size, uint64_t address, double seconds) {
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK)
        exit(3);
    cs_insn* insn = cs_malloc(handle);
    unsigned long long count = 0;
    const double start = Now();
    double elapsed;
    do {
        const uint8_t* p = code;
        size_t left = size;
        uint64_t a = address;
        while (left > 0) {
            if (!cs_disasm_iter(handle, &p, &left, &a, insn)) {
                ++p;
                --left;
                ++a;
            }
            ++count;
        }
        elapsed = Now() - start;
    } while (elapsed < seconds);
    cs_free(insn, 1);
    cs_close(&handle);
    printf("capstone %llu %.6f\n", count, elapsed);
}

int main(int argc, char** argv) {
    if (argc < 4)
        return 1;
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL)
        return 2;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t* code = malloc((size_t)size + 16);
    if (code == NULL || fread(code, 1, (size_t)size, f) != (size_t)size)
        return 2;
    fclose(f);
    const double seconds = atof(argv[3]);
    Zydis(code, (size_t)size, seconds);
    Capstone(code, (size_t)size, strtoull(argv[2], NULL, 16), seconds);
    free(code);
    return 0;
}
