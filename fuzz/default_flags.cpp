// Flags a target takes unless its command line says otherwise.
// - the longest input: libFuzzer's own default (4096 bytes, or the longest seed) never reaches the
//   bounds of parsers that take large inputs;
// - quiet: targets whose parsers log every bad input have the log (the standard error stream)
//   discarded, so that runs stay fast and libFuzzer's own lines and crash reports stay readable.
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
#define PYXA_TEXT(x) #x
#define PYXA_FLAG(name, x) "-" name "=" PYXA_TEXT(x)
    static char* const defaults[] = {
#ifdef PYXA_FUZZ_MAX_LEN
        const_cast<char*>(PYXA_FLAG("max_len", PYXA_FUZZ_MAX_LEN)),
#endif
#ifdef PYXA_FUZZ_QUIET
        // libFuzzer keeps its own output and the sanitizer reports on a copy of the stream.
        const_cast<char*>("-close_fd_mask=2"),
#endif
    };
    // Flags are read in order and a later one wins, so the command line's own still counts.
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, std::begin(defaults), std::end(defaults));
    args.push_back(nullptr);
    *argc += int(std::size(defaults));
    *argv = args.data();
    return 0;
}
