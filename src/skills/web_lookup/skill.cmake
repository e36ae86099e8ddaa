# The web lookup: plain HTTP through the shared client, iconv (in libc) for page charsets.
list(APPEND zelvo_skill_libs zelvo_webapi)
