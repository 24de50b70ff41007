#pragma once
// IPv4 datagram sockets as the messaging library's event channel needs them:
// made close-on-exec, switched to non-blocking, with small buffers, and read
// one datagram at a time without waiting. Addresses are in network byte
// order, ports in host order; errors are the system's numbers.
#include <cstddef>
#include <cstdint>

namespace nim::net {

// A new IPv4 datagram socket; -1 with the error when none can be made.
int NewUdpSocket(int* error);
// 0 or the system error.
int SetNonBlocking(int fd);
// Asks for these buffer sizes (the system may round them); 0 or the error.
int SetBufferSizes(int fd, int send_bytes, int receive_bytes);
// One waiting datagram, at most size bytes of it (the rest is discarded):
// its length, or -1 with the error (see IsWouldBlock) when none came.
long ReceiveDatagram(int fd, void* buffer, size_t size, int* error);
// The same, with the sender's address (network order) and port.
long ReceiveDatagramFrom(int fd, void* buffer, size_t size, uint32_t* address, int* port, int* error);
// How many datagrams the system has dropped for the socket since it was
// made (its receive buffer full, mostly): 0 with the count, or the error.
int DroppedDatagrams(int fd, uint32_t* count);
// True for the errors of a non-blocking call that had nothing to do yet.
bool IsWouldBlock(int error);
// Sends one datagram to address:port without waiting; the bytes sent, or -1
// with the error.
long SendDatagram(int fd, uint32_t address, int port, const void* data, size_t size, int* error);

}  // namespace nim::net
