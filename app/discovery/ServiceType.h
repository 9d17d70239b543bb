#pragma once

// The camera family, as announced (one DNS-SD service type per family). Discovery, the control
// clients and everything above them share it; header only.

namespace cameraman {

enum EServiceType : int
{
    ePyxa = 0,
    eTallyset = 1,
    eOstrek = 2,
};

} // namespace cameraman
