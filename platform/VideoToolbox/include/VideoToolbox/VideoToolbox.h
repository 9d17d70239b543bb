#pragma once

#include <VideoToolbox/VTDecompressionSession.h>
#include <VideoToolbox/VTErrors.h>
