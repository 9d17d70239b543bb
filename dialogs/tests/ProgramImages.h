#pragma once

// Takes the hosting program's pictures (dialogs_host_images) away and back, for the dialogs'
// behaviour in a program that has none. Outside any namespace, as the resource functions are.

#include <QtGlobal>

inline void DropProgramImages()
{
    Q_CLEANUP_RESOURCE(dialogs_host_images);
}

inline void RestoreProgramImages()
{
    Q_INIT_RESOURCE(dialogs_host_images);
}
