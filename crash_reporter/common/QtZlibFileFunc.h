#pragma once

// minizip's file functions over Qt files. The "file name" minizip hands to the open function is
// a pointer to the QString that the archive writer passed as the archive's path.

#include <minizip/ioapi.h>

voidpf qt_zlib_open64_file_func(voidpf opaque, const void* filename, int mode);
uLong qt_zlib_read_file_func(voidpf opaque, voidpf stream, void* buf, uLong size);
uLong qt_zlib_write_file_func(voidpf opaque, voidpf stream, const void* buf, uLong size);
ZPOS64_T qt_zlib_tell_file_func(voidpf opaque, voidpf stream);
long qt_zlib_seek_file_func(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
int qt_zlib_close_file_func(voidpf opaque, voidpf stream);
int qt_zlib_testerror_file_func(voidpf opaque, voidpf stream);

// Fills the table with the functions above and no opaque pointer.
void QtZlibSetupFileFunc(zlib_filefunc64_def& funcs);
