/*
 * Builds and tears down the agent's server core. The constructor reads the configuration and, only
 * when that succeeds, creates the trace log, the dispatcher routing into it, the accepted-socket
 * queue, the listener that fills that queue and four logic threads that drain it under the shared
 * server mutex. The destructor works in reverse: it stops and joins every thread before freeing
 * anything they use.
 */
#include "agent/AgentServer.h"

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "agent/SyncConfig.h"
#include "agent/SyncLogic.h"
#include "globals/Runtime.h"
#include "globals/SyncLog.h"
#include "globals/SysLogger.h"
#include "globals/net/SocketAccptedQueue.h"
#include "globals/net/VelListener.h"

namespace {
// Each logic thread gets its own trace category, taken by its index in logic.
const CUINT4 LOGIC_CATEGORIES[AgentServer::LOGIC_THREADS] = {CAT_LOGIC1, CAT_LOGIC2, CAT_LOGIC3, CAT_LOGIC4};
// The thread sets below name each of the four.
static_assert(AgentServer::LOGIC_THREADS == 4);
}  // namespace

AgentServer::AgentServer() {
  config = new SyncConfig();
  // On failure config is left null and no other member is created. The destructor's checks on
  // queue, dispatcher and mutexReady_ cover this partial state.
  if (config->read() != 0) {
    SysLogger::log(9, "ERROR retrieving %s configuration", AGENT_PROGRAM_NAME);
    delete config;
    config = nullptr;
    return;
  }
  SyncConfigData* data = config->getData();
  log = new SyncLog(data->log);
  dispatcher = new Velk::Log::LogDispatcher();
  target = new Velk::Log::LogToSyncLog(log, CAT_THRD_CRTL);
  dispatcher->addLog(target);
  SetCommandWord(COMMAND_RUN);
  queue = new SocketAccptedQueue();
  mutexInit(&serverMutex);
  // Set right after mutexInit, so the destructor destroys the mutex only when it was initialised.
  mutexReady_ = true;
  listener = new VelListener(queue, log, &data->core, VelListener::Role::Agent);
  listener->setAcceptList(&data->acceptList);
  for (int i = 0; i < LOGIC_THREADS; ++i)
    logic[i] = new SyncLogic(queue, log, config, &serverMutex, LOGIC_CATEGORIES[i]);
}

void AgentServer::RequestStop() {
  Velk::Threading::requestStopAll({listener, logic[0], logic[1], logic[2], logic[3]});
}

bool AgentServer::AnyThreadRunning() const {
  return Velk::Threading::anyRunning({listener, logic[0], logic[1], logic[2], logic[3]});
}

AgentServer::~AgentServer() {
  RequestStop();
  // Each deletion joins its thread; nothing a thread uses goes before every thread has ended.
  Velk::Threading::joinAll({listener, logic[0], logic[1], logic[2], logic[3]});
  delete listener;
  for (SyncLogic*& l : logic) {
    delete l;
    l = nullptr;
  }
  // Connections accepted but never served: closed here rather than left open until exit.
  if (queue) queue->closeWaiting();
  delete config;
  // The target is unhooked from the dispatcher before either of them is deleted.
  if (dispatcher && target) dispatcher->removeLog(target);
  delete dispatcher;
  delete target;
  delete log;
  delete queue;
  if (mutexReady_) mutexDestroy(&serverMutex);
}
