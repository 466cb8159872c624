/* Force-included into the generated RPC client stub (plugplay_c.c). The stub
 * wants structured exception blocks, which GCC lacks: here they are plain
 * blocks, so an RPC failure inside the stub raises and ends the process.
 * modsim_plug.cpp calls the stub only once the service's pipe is there. */
#pragma once
#include <rpc.h>

// The formatter would break the macros below.
// clang-format off

#undef RpcTryExcept
#undef RpcExcept
#undef RpcEndExcept
#undef RpcTryFinally
#undef RpcFinally
#undef RpcEndFinally
#undef RpcExceptionCode
#undef RpcAbnormalTermination
#define RpcTryExcept {
#define RpcExcept(x) } if (0) {
#define RpcEndExcept }
#define RpcTryFinally {
#define RpcFinally }{
#define RpcEndFinally }
#define RpcExceptionCode() 0
#define RpcAbnormalTermination() 0
// clang-format on
