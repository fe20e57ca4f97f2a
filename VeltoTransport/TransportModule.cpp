// The WebRTC transport grows here; this unit keeps the library non-empty until then.
namespace velto::transport {
const char* moduleName() { return "dev.velto.transport"; }
}  // namespace velto::transport
