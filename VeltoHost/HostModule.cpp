// The host application grows here; this unit keeps the library non-empty until then.
namespace velto::host {
const char* moduleName() { return "dev.velto.host"; }
}  // namespace velto::host
