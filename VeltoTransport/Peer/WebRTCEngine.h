#pragma once

namespace velto::transport {

// At the end of the process, once every peer is gone: the engine's factories are released and
// their threads stopped, so that none of the engine runs on while the process ends. False,
// leaving the engine as it is, while a peer still lives. What a peer handed out (a remote video
// track) must be gone too. A later peer makes the engine again.
bool closeWebRTCEngine();

}  // namespace velto::transport
