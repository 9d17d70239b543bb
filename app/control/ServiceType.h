#pragma once

// The camera family, as announced (one DNS-SD service type per family). Header only, so that
// the discovery side can share it without linking the control library.

namespace cameraman {

enum EServiceType : int
{
    ePyxa = 0,
    eTallyset = 1,
    eOstrek = 2,
};

} // namespace cameraman
