# The service search: the service's /api/search endpoint over the shared HTTP client.
list(APPEND zelvo_skill_libs zelvo_webapi)
