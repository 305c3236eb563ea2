// Descriptors are what a busy proxy runs out of first. New connections stop short of the
// process's limit by kDescriptorReserve, so the process keeps what it needs for everything
// else (logs, name resolution, the program lookup, the diagnostics of its own tools) and a
// refused client is told so at once instead of meeting failures nobody can report.
#pragma once

namespace ombrix::core {

inline constexpr int kDescriptorReserve = 32;

// True when `fd`, just made, already reaches into the reserve: the caller closes it and
// refuses what it was for. Descriptors are numbered from the lowest free one, so a high
// number means the table below it is full.
bool InDescriptorReserve(int fd);

// Another descriptor for the same open socket (both must be closed), or -1.
int DuplicateDescriptor(int fd);
void CloseDescriptor(int fd);

}  // namespace ombrix::core
