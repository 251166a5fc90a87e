/* The driver's version as SN_GetVersion and the interface report give it; the project version in
 * CMakeLists.txt. */
#ifndef DRIVER_VERSION_H
#define DRIVER_VERSION_H

namespace sn {

inline constexpr char kDriverVersion[] = "1.4.5";

} // namespace sn

#endif /* DRIVER_VERSION_H */
