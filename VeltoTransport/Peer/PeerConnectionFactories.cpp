#include "VeltoTransport/Peer/PeerConnectionFactories.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/audio_device.h"
#include "media/base/media_constants.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/field_trial.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Audio/AudioDeviceModule.h"
#include "VeltoTransport/Media/X264Encoder.h"
#include "VeltoTransport/Peer/CodecPreference.h"

namespace velto::transport {
namespace {

bool sameH264Format(const webrtc::SdpVideoFormat& a, const webrtc::SdpVideoFormat& b) {
    auto parameter = [](const webrtc::SdpVideoFormat& f, const std::string& key) {
        auto it = f.parameters.find(key);
        return it == f.parameters.end() ? std::string() : it->second;
    };
    auto profile = [&](const webrtc::SdpVideoFormat& f) { return parameter(f, "profile-level-id").substr(0, 4); };
    return a.name == "H264" && b.name == "H264" && profile(a) == profile(b) &&
           parameter(a, "packetization-mode") == parameter(b, "packetization-mode");
}

// The stock list in the screen's order. The engine gives two H.264 entries of one profile and
// packetization mode one payload type, so a later entry that repeats an earlier one's profile
// and mode (the stock entry the preferred one was copied from) is left out.
std::vector<webrtc::SdpVideoFormat> orderedForScreen(const std::vector<webrtc::SdpVideoFormat>& stock) {
    std::vector<CodecDescription> described;
    for (const auto& format : stock) {
        described.push_back(CodecDescription{format.name, {format.parameters.begin(), format.parameters.end()}});
    }
    std::vector<webrtc::SdpVideoFormat> ordered;
    for (const auto& codec : preferredScreenCodecs(described)) {
        webrtc::SdpVideoFormat format(codec.name, {codec.parameters.begin(), codec.parameters.end()});
        const bool repeated = std::any_of(ordered.begin(), ordered.end(),
                                          [&](const auto& earlier) { return sameH264Format(earlier, format); });
        if (!repeated) ordered.push_back(std::move(format));
    }
    return ordered;
}

// Network, worker and signalling threads of one factory; they live as long as the factory.
struct EngineThreads {
    std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
    std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
    std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();

    explicit EngineThreads(const std::string& role) {
        network->SetName("velto-" + role + "-net", nullptr);
        worker->SetName("velto-" + role + "-work", nullptr);
        signaling->SetName("velto-" + role + "-sig", nullptr);
        network->Start();
        worker->Start();
        signaling->Start();
    }
};

// The engine's own log goes through the project's facade, never to stderr by itself. Its
// "errors" are mostly steps it refuses on a peer that the host closes or replaces, which the
// session reports in its own words, so each level lands one step lower than the engine's.
class EngineLogSink final : public rtc::LogSink {
public:
    void OnLogMessage(const std::string& message) override { forward(message, rtc::LS_INFO); }
    void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override { forward(message, severity); }
    void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity, const char*) override {
        forward(message, severity);
    }

private:
    static void forward(std::string_view message, rtc::LoggingSeverity severity) {
        auto line = engineLogLine(message, severity);
        Log(logsubsystem::transport, "engine").write(line.level, line.text);
    }
};

void prepareEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
        // Never destroyed: a thread the engine keeps may log while the process ends.
        rtc::LogMessage::AddLogToStream(new EngineLogSink, rtc::LS_WARNING);
        rtc::InitializeSSL();
        // The engine keeps the pointer: the text has static storage.
        webrtc::field_trial::InitFieldTrialsFromString(engineFieldTrials);
    });
}

// A factory with the threads it runs on.
struct MadeFactory {
    std::unique_ptr<EngineThreads> threads;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

std::mutex factoriesMutex;
// Made on first use; kept until `close`.
MadeFactory* answererFactory = nullptr;
MadeFactory* offererFactory = nullptr;

std::unique_ptr<MadeFactory> makeFactory(const std::string& role,
                                         rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice) {
    prepareEngine();
    auto made = std::make_unique<MadeFactory>();
    made->threads = std::make_unique<EngineThreads>(role);
    auto* threads = made->threads.get();

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = threads->network.get();
    deps.worker_thread = threads->worker.get();
    deps.signaling_thread = threads->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();

    cricket::MediaEngineDependencies media;
    media.task_queue_factory = deps.task_queue_factory.get();
    media.adm = std::move(audioDevice);
    media.audio_encoder_factory = webrtc::CreateOpusAudioEncoderFactory();
    media.audio_decoder_factory = webrtc::CreateOpusAudioDecoderFactory();
    // No audio processing: system sound must leave as it is, in stereo.
    media.audio_processing = nullptr;
    media.video_encoder_factory = makeScreenEncoderFactory();
    media.video_decoder_factory = std::make_unique<ScreenDecoderFactory>();
    media.trials = deps.trials.get();
    deps.media_engine = cricket::CreateMediaEngine(std::move(media));

    auto factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory) {
        Log(logsubsystem::transport, "encoder").fault("the engine made no peer-connection factory");
        std::abort();
    }
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;  // loopback interfaces are not ignored
    factory->SetOptions(options);
    made->factory = std::move(factory);
    return made;
}

MadeFactory& factoryFor(MadeFactory*& slot, const std::string& role,
                        const std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>()>& audioDevice) {
    std::lock_guard lock(factoriesMutex);
    if (!slot) slot = makeFactory(role, audioDevice()).release();
    return *slot;
}

}  // namespace

namespace {

// Lines the engine files as errors that say nothing is wrong on this host, with the level
// they get here.
struct RoutineEngineText {
    std::string_view text;
    LogLevel level;
};
constexpr std::array<RoutineEngineText, 2> routineEngineTexts{{
    // Every new video stream: the encoder starts before the host's bitrate caps reach it.
    {"Initial encoder max bitrate = -1", LogLevel::debug},
    // A connectivity check sent over a TCP candidate pair the peer has closed, a few times a
    // second until the engine drops the pair: the peer went, as the session says itself.
    {": TCP send of ", LogLevel::info},
}};

}  // namespace

EngineLogLine engineLogLine(std::string_view message, rtc::LoggingSeverity severity) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    EngineLogLine line{LogLevel::debug, std::string(message)};
    switch (severity) {
    case rtc::LS_ERROR: line.level = LogLevel::notice; break;
    case rtc::LS_WARNING: line.level = LogLevel::info; break;
    default: break;
    }
    // The engine's own mark follows its "(file:line): " prefix, when it has one.
    std::size_t start = 0;
    if (!line.text.empty() && line.text.front() == '(') {
        auto end = line.text.find("): ");
        if (end != std::string::npos) start = end + 3;
    }
    for (std::string_view mark : {"ERROR: ", "Error: ", "WARNING: ", "Warning: "}) {
        if (line.text.compare(start, mark.size(), mark) == 0) {
            line.text.erase(start, mark.size());
            break;
        }
    }
    for (const auto& routine : routineEngineTexts) {
        if (line.text.find(routine.text) != std::string::npos) line.level = std::min(line.level, routine.level);
    }
    return line;
}

void PeerConnectionFactories::prepareEngineLog() { prepareEngine(); }

ScreenEncoderFactory::ScreenEncoderFactory() : stock_(webrtc::CreateBuiltinVideoEncoderFactory()) {}

std::vector<webrtc::SdpVideoFormat> ScreenEncoderFactory::GetSupportedFormats() const {
    return orderedForScreen(stock_->GetSupportedFormats());
}

std::unique_ptr<webrtc::VideoEncoder> ScreenEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
    // x264 holds 1080p at 60 frames per second; the stock H.264 encoder does not.
    if (format.name == cricket::kH264CodecName) return std::make_unique<X264Encoder>(format);
    return stock_->CreateVideoEncoder(format);
}

webrtc::VideoEncoderFactory::CodecSupport ScreenEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalabilityMode) const {
    return stock_->QueryCodecSupport(format, std::move(scalabilityMode));
}

ScreenDecoderFactory::ScreenDecoderFactory() : stock_(webrtc::CreateBuiltinVideoDecoderFactory()) {}

std::vector<webrtc::SdpVideoFormat> ScreenDecoderFactory::GetSupportedFormats() const {
    return orderedForScreen(stock_->GetSupportedFormats());
}

std::unique_ptr<webrtc::VideoDecoder> ScreenDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& format) {
    return stock_->CreateVideoDecoder(format);
}

std::unique_ptr<ScreenEncoderFactory> makeScreenEncoderFactory() {
    auto factory = std::make_unique<ScreenEncoderFactory>();
    for (const auto& format : factory->GetSupportedFormats()) {
        auto it = format.parameters.find("profile-level-id");
        if (it != format.parameters.end() && it->second == preferredH264ProfileLevelID) {
            factory->setPreferredCodec(format);
            return factory;
        }
    }
    Log(logsubsystem::transport, "encoder").fault(
        "no H.264 " + std::string(preferredH264ProfileLevelID) + " entry offered; keeping the stock factory order");
    return factory;
}

webrtc::PeerConnectionFactoryInterface& PeerConnectionFactories::answerer() {
    return *factoryFor(answererFactory, "answer", [] { return makeAudioDeviceModule(AudioDevice::shared()); }).factory;
}

webrtc::PeerConnectionFactoryInterface& PeerConnectionFactories::offerer() {
    // The engine's own device module is a silent stand-in in this build; the client side plays
    // through one that pulls the received audio.
    return *factoryFor(offererFactory, "offer", [] { return makePlayoutAudioDeviceModule(); }).factory;
}

rtc::Thread& PeerConnectionFactories::offererNetworkThread() {
    offerer();
    std::lock_guard lock(factoriesMutex);
    return *offererFactory->threads->network;
}

void PeerConnectionFactories::close() {
    std::lock_guard lock(factoriesMutex);
    for (MadeFactory** slot : {&answererFactory, &offererFactory}) {
        std::unique_ptr<MadeFactory> made(std::exchange(*slot, nullptr));
        if (!made) continue;
        // The factory goes on its signalling thread, its media engine on the worker thread:
        // both still run until the factory is gone.
        made->factory = nullptr;
        made->threads.reset();
    }
}

}  // namespace velto::transport
