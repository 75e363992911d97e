#error "the facts and report layers know nothing of OpenCL: measure/ holds every OpenCL call"
