#pragma once

#include <AVFoundation/AVAudioBuffer.h>
#include <AVFoundation/AVAudioConverter.h>
#include <AVFoundation/AVAudioFormat.h>
