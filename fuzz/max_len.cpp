// The target's longest input when the command line gives none: libFuzzer's own default (4096
// bytes, or the longest seed) never reaches the bounds of parsers that take large inputs.
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
#define PYXA_TEXT(x) #x
#define PYXA_FLAG(x) "-max_len=" PYXA_TEXT(x)
    static char flag[] = PYXA_FLAG(PYXA_FUZZ_MAX_LEN);
    // Flags are read in order and a later one wins, so the command line's own still counts.
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}
