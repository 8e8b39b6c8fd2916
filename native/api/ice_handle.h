// What an nq_ice handle holds, for the flat functions that take one (a call over ICE
// shares the agent).
#pragma once

#include <memory>

#include "native/api/nq.h"
#include "native/ice/agent.h"

struct nq_ice {
  std::shared_ptr<nq::ice::IceAgent> agent;
  nq::ice::IceAgent::Config config;
  bool gathered = false;
};
