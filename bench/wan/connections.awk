# Summary of a download's TCP connections from samples of `ss -tinH`, each
# sample preceded by a line "T <seconds since the epoch>": how many
# connections were receiving at once (more than 64 KiB since the sample
# before), at what rate each, for how long bytes came at all (from the first
# sample with traffic to the last: the rest of the program's time went to
# starting and finishing), and how long fewer than half of the most
# connections were receiving (the ragged end of the transfer).
/^T / { n++; t[n] = $2; next }
/^[A-Z]/ { port = $4; next }
match($0, /bytes_received:[0-9]+/) {
  bytes[n, port] = substr($0, RSTART + 15, RLENGTH - 15)
  ports[port] = 1
}
END {
  most = 0
  for (i = 2; i <= n; i++) {
    active[i] = 0
    for (p in ports) {
      if (!((i, p) in bytes)) continue
      d = bytes[i, p] - (((i - 1, p) in bytes) ? bytes[i - 1, p] : 0)
      if (d > 65536) { active[i]++; moved += d }
    }
    if (active[i] > most) most = active[i]
    if (active[i] > 0) {
      if (!first) first = t[i - 1]
      last = t[i]
      busy += active[i] * (t[i] - t[i - 1])
      flowing += t[i] - t[i - 1]
    }
  }
  for (i = 2; i <= n; i++) {
    if (active[i] > 0 && active[i] < most / 2) ragged += t[i] - t[i - 1]
  }
  if (flowing == 0) { print "     (no traffic sampled)"; exit }
  printf "     bytes came for %.1f s; %.1f connections receiving on average (%d at most), %.2f MiB/s each; %.1f s with fewer than %d\n",
    last - first, busy / flowing, most, moved / 1048576 / busy, ragged, int((most + 1) / 2)
}
