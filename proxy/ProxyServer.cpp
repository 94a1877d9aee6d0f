#include "proxy/ProxyServer.h"

#include "Velk/Exception.h"
#include "Velk/Log/LogDispatcher.h"
#include "Velk/Log/LogToSyncLog.h"
#include "globals/SyncLog.h"
#include "globals/SysLogger.h"
#include "globals/net/SocketAccptedQueue.h"
#include "globals/net/VelListener.h"
#include "proxy/ProxyAgentComm.h"
#include "proxy/SyncUsersCache.h"

namespace {
const CUINT4 WORKER_CATEGORIES[ProxyServer::WORKERS] = {CAT_LOGIC1, CAT_LOGIC2, CAT_LOGIC3, CAT_LOGIC4};
// The thread sets below name each of the four.
static_assert(ProxyServer::WORKERS == 4);
}  // namespace

ProxyServer::ProxyServer() {
  config = new Proxy::SyncConfig();
  if (config->read() != 0) {
    SysLogger::log(9, "ERROR retrieving %s configuration", PROXY_PROGRAM_NAME);
    delete config;
    config = nullptr;
    return;
  }
  snapshot = std::make_unique<ProxyConfigData>();
  config->copyTo(snapshot.get());
  log = new SyncLog(snapshot->log);
  dispatcher = new Velk::Log::LogDispatcher();
  target = new Velk::Log::LogToSyncLog(log, CAT_THRD_CRTL);
  dispatcher->addLog(target);
  SetCommandWord(COMMAND_RUN);
  queue = new SocketAccptedQueue();
  cache = new SyncUsersCache();
  CreateThreads();
}

void ProxyServer::CreateThreads() {
  // The proxy's listener refuses no address: it has no accept list.
  listener = new VelListener(queue, log, &snapshot->core.core, VelListener::Role::Proxy);
  for (int i = 0; i < WORKERS; ++i) {
    // Only the worker built while firstWorker is set purges the user cache.
    config->firstWorker = i == 0 ? 1 : 0;
    workers[i] = new ProxyAgentComm(queue, log, config, snapshot->domains, cache, WORKER_CATEGORIES[i]);
  }
  config->firstWorker = 0;
}

void ProxyServer::RequestStop() {
  Velk::Threading::requestStopAll({listener, workers[0], workers[1], workers[2], workers[3]});
}

bool ProxyServer::AnyThreadRunning() const {
  return Velk::Threading::anyRunning({listener, workers[0], workers[1], workers[2], workers[3]});
}

void ProxyServer::DeleteThreads() {
  RequestStop();
  // Each deletion joins its thread; a worker's ends only after the domain threads it started.
  Velk::Threading::joinAll({listener, workers[0], workers[1], workers[2], workers[3]});
  delete listener;
  listener = nullptr;
  for (ProxyAgentComm*& w : workers) {
    delete w;
    w = nullptr;
  }
}

ProxyServer::~ProxyServer() {
  // Nothing a thread uses goes before every thread has ended.
  DeleteThreads();
  // Connections accepted but never served: closed here rather than left open until exit.
  if (queue) queue->closeWaiting();
  delete config;
  if (dispatcher && target) dispatcher->removeLog(target);
  delete dispatcher;
  delete target;
  delete log;
  delete queue;
  delete cache;
}
