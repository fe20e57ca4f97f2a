#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

#include "VeltoTransport/Audio/AudioDevice.h"

namespace velto::transport {

// The engine's audio-device interface over `device`: the engine initialises, starts and stops
// it, and takes what `device` delivers as recorded audio, in 10 ms blocks.
rtc::scoped_refptr<webrtc::AudioDeviceModule> makeAudioDeviceModule(AudioDevice& device);

// The client side's device: plays what it receives into `PlayedAudio` (this build of the engine
// has no sound output of its own) and records nothing.
rtc::scoped_refptr<webrtc::AudioDeviceModule> makePlayoutAudioDeviceModule();

}  // namespace velto::transport
