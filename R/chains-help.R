# The help page of how corvath_run() and corvath_resume() run their chains:
# where the chains run, segments and rounds, time limits, progress,
# checkpoints, interrupts and failures.

#' Chains in parallel, progress and checkpoints
#'
#' How [corvath_run()] runs its chains, reports progress and saves its work,
#' and the options that tune it.
#'
#' @section Where the chains run:
#' Each chain is handed to the current [future::plan()]: `plan(sequential)`
#' (the default, also used when the future package is not installed) runs
#' the chains one after the other in the R session itself;
#' `plan(multisession)` runs them in background R sessions on this machine;
#' `plan(cluster, workers = c("n1", "n2"))` on other machines; a scheduler
#' backend such as future.batchtools on the nodes of a cluster. A chain's
#' result depends only on the seed and its chain number, so every plan gives
#' an `identical()` result.
#'
#' Plans that evaluate each round in the call that submits it
#' (`plan(sequential)`, and future.batchtools' `batchtools_local`,
#' `batchtools_interactive` and `batchtools_bash`) run the chains one after
#' another: a message of class `"corvath_backend_message"` says so, once per
#' session and plan, when a run has more than one chain. On them a round
#' that stops (a job stopped with `SIGSTOP`, say) is beyond the session's
#' reach: the session waits in the backend's own call, and no time limit
#' of corvath's applies.
#'
#' Workers run the corvath installed where they run, loaded by name: a
#' remote machine or cluster node needs R with corvath installed, in the
#' session's version (the first thing a worker does is compare its version
#' with the session's; on a mismatch the chain fails with a
#' `"corvath_worker_error"` naming both versions and the worker's library).
#' progressr is optional on workers. Only the session writes the
#' checkpoint. Workers that last beyond a round (`multisession`, `cluster`,
#' future.mirai) are sent the inputs with a chain's first round and find
#' them again by their hash; for backends that start a process per round
#' (future.callr, future.batchtools) the session writes the inputs once to
#' a file in the run's directory, which every job must be able to read: the
#' checkpoint's directory, `getOption("corvath.run_directory")`, or
#' future.batchtools' own directory (`getOption("future.cache.path",
#' ".future")`), else the session's temporary directory; the file is removed
#' when the run ends. Each worker prepares the model once per run (it costs
#' about one sweep) and keeps it while it runs the run's chains.
#'
#' @section Segments and rounds:
#' A chain runs as a sequence of native calls of about
#' `getOption("corvath.segment_seconds", 0.5)` seconds each, sized from the
#' measured speed of the previous calls (the first from the time the model
#' took to prepare). Where that option is not set, segments are also made
#' long enough that what a call costs beyond its sweeps (reading and writing
#' the chain's state and counts, which grows with the items and classes) is
#' no more than `getOption("corvath.overhead_share", 0.02)` of it: with
#' millions of items they take a few seconds. A chain is sent to the plan in
#' rounds of about `checkpoint_every` seconds, counted from its first sweep,
#' and at least one segment long; when a round comes back its traces are
#' stored in the session, the chain goes out again for its next round, and
#' the checkpoint (if any) is written when it is due. Chains do not wait for each other
#' between rounds. The session measures what a round costs on the backend
#' beyond its work (starting a process, submitting a job, polling; not the
#' transfer of the round's traces, nor the session's own work such as
#' writing a checkpoint) and makes rounds long enough that this fixed cost is
#' no more than `getOption("corvath.overhead_share", 0.02)` of a round, but,
#' when a checkpoint is written, never longer than four times
#' `checkpoint_every` (so that checkpoints come about as often as asked,
#' at the price of a larger share where a round costs more than 8% of
#' `checkpoint_every`); when that makes rounds
#' longer than `checkpoint_every` and a checkpoint is written, a message of
#' class `"corvath_round_message"` says so once, with the length used. A
#' round also ends, after the segment that takes them there, once the
#' traces it has kept (`keep = "classes"`, `"weights"`, and the class sizes)
#' hold `getOption("corvath.round_trace_bytes", 256 * 2^20)` bytes, so that
#' a worker holds about that much of them at most; but never before it is
#' long enough for the backend's fixed cost to be within its share (`Inf`:
#' no bound). Where rounds end never changes a chain's bits. The session
#' looks at its rounds every 20 ms, less often (up to every second) while
#' none comes back. If the session dies, its workers stop: a worker on the
#' same machine after its current segment, one that cannot tell (another
#' user's, another host's) at the end of its round.
#'
#' @section Time limits:
#' The limit measures silence. A running round gives a sign of life every
#' `getOption("corvath.heartbeat_seconds", 2)` seconds (between segments): a
#' condition that the workers of `multisession` and `cluster` plans relay to
#' the session at once, or, for backends that read the inputs from a file
#' (future.callr, future.batchtools), a line in a small file beside them. A
#' round that has given no sign for `getOption("corvath.worker_timeout")`
#' seconds (by default 30 heartbeats, 60 s) is cancelled and its chain fails
#' with a `"corvath_worker_error"`, however long the round itself is. A
#' round that has not started yet on a scheduler (future.batchtools on
#' Slurm, say: a job waiting in the queue) is not silent: it is given
#' `getOption("corvath.queue_timeout")` seconds (by default no limit), and
#' a message of class `"corvath_queue_message"` says once when rounds have
#' waited there longer than the limit of silence. A worker that gives no
#' sign (future.mirai and other plans that relay nothing while a round runs,
#' a worker that cannot write beside the inputs) is given the round's own
#' length on top of `getOption("corvath.worker_timeout")`, which is then by
#' default ten round lengths and the backend's cost, at least 300.
#'
#' A chain whose worker dies in the middle of a round (`kill -9`, out of
#' memory) fails the same way, as does one whose round the backend cannot
#' launch, poll, collect or cancel (a broken connection, a node gone; the
#' backend's error is the `parent` of the `"corvath_worker_error"`); the
#' other chains run on, the checkpoint keeps the failed chain's last
#' completed round, and [corvath_resume()] runs it again from there. A plan
#' without workers (future.mirai without daemons, say) is a
#' `"corvath_worker_error"` at once.
#'
#' @section Progress:
#' Progress (sweeps done, chains done, time left) is signalled through the
#' progressr package, from the workers where progressr is installed (from
#' the session, a round at a time, where it is not), and follows progressr's
#' own rules: it is shown by the handlers of the user's
#' [progressr::with_progress()] or by global handlers
#' (`progressr::handlers(global = TRUE)`), and `options(progressr.enable =
#' FALSE)` silences it. In a script (where progressr is quiet by default)
#' set `options(progressr.enable = TRUE)` and global handlers. With
#' `progress = NA` (the default, from `getOption("corvath.progress", NA)`)
#' an interactive session that has no global handler shows it as well;
#' `TRUE` shows it in every session, `FALSE` signals nothing. Progress is
#' never printed by [corvath()].
#'
#' @section Checkpoints:
#' With `checkpoint = "run.rds"` the run saves everything needed to continue
#' it (the inputs and settings, every chain's sampler state and random stream,
#' the sweeps done and the traces of the kept sweeps done so far) every `checkpoint_every`
#' seconds (`getOption("corvath.checkpoint_every", 30)`; less often when
#' writing the file takes more than 2% of that time), after a Ctrl-C, and at
#' the end. After a crash, a `kill -9` or a Ctrl-C,
#' `corvath_resume("run.rds")` finishes the run and returns the result the
#' uninterrupted run would have given (`identical()` apart from the
#' timings). Work done after the last checkpoint is run again.
#'
#' *The last good file is never lost.* Each write goes to a new file of its
#' own beside the target, `.run.rds.<random>.tmp`, created so that it cannot
#' be a file or link that was there before; every write to it is checked, it
#' is synced to disk and read back whole before it is renamed over the old
#' checkpoint, and the directory is synced after the rename. A write that
#' fails (a full disk, a file-size limit, a permission) leaves the old file
#' as it was, removes its own temporary file and gives a warning of class
#' `"corvath_checkpoint_warning"`; the run goes on and the next write tries
#' again. A writer that is killed while it writes can leave its temporary
#' file behind: it is never read, nor removed by another process, and can be
#' deleted when no run uses the path. The directory must exist when the run
#' starts.
#'
#' *One process per path.* A run, and a resume, holds a lock on the file
#' `run.rds.lock` beside the checkpoint (an advisory `flock()`, which the
#' system releases when the process ends, however it ends) from its start to
#' its last write. A second run or resume of the same path is refused with a
#' `"corvath_checkpoint_error"` that names the process holding it (its pid
#' and host). The lock file is removed when the run lets go of it; one left
#' by a process that was killed holds nothing and is taken by the next run.
#' A lock path that is not a regular file with one link, owned by the user
#' (a link to another file, say), is refused and left as it is. The holder
#' checks before every write that the lock file is still the one it locked;
#' if it was deleted or replaced, the run stops writing with a
#' `"corvath_checkpoint_warning"`. Only the path written is locked: a
#' checkpoint in a directory that cannot be written resumes with
#' `corvath_resume(file, checkpoint = <another path>)`. A symbolic link as
#' the checkpoint path is refused by runs and resumes alike. Locks hold between processes of one machine,
#' and across machines only where the file system supports `flock()`; on
#' Windows a path is not locked.
#'
#' *A checkpoint cannot run code.* The file holds plain data only (lists and
#' logical, integer, double, character and raw vectors; the run's call and
#' the calls of stored errors as text) and ends in a format tag and an XXH3
#' hash of its contents, which tells a truncated or damaged file from a whole
#' one. [corvath_resume()] reads it where it lies, refuses before building
#' anything from it every other kind of object (environments, functions,
#' promises, calls, external pointers, bytecode, S4 objects, references to
#' packages or namespaces, ALTREP wrappers), then checks every field (types,
#' lengths, ranges, the sweeps done and left, the counts, the chains' states
#' and streams, the hash of the inputs) and refuses anything a run cannot
#' have written with a `"corvath_checkpoint_error"` that names the field. A
#' checkpoint from someone else can thus fail to resume, but not run code in
#' your session.
#'
#' @section Interrupts and failures:
#' A Ctrl-C stops the run within a moment: running rounds are cancelled (on
#' workers that can be interrupted; a round on a remote machine ends on its
#' own, within `checkpoint_every` seconds), the checkpoint is written, and
#' the interrupt is passed on. A chain that fails (a sampling error, or a
#' worker that dies) is reported in a warning of class
#' `"corvath_chain_failure"` with its chain number and the error's own class
#' and message; the other chains run on and are returned, and the failed
#' chain keeps its sweeps up to its last completed round with a
#' `"corvath_chain_error"` in its `error` element (and in the checkpoint),
#' whose `parent` is the condition that stopped it. [corvath_resume()] runs
#' failed chains again from that point. When every chain fails, the run ends
#' with an error of class `"corvath_chain_error"`.
#'
#' @name corvath_chains
#' @aliases corvath-chains
#' @seealso [corvath_run()], [corvath_resume()]
#' @examples
#' \dontrun{
#' future::plan(future::multisession, workers = 4)
#' fit <- corvath_run(links, priors, nsweeps = 20000, chains = 4, seed = 1,
#'                    checkpoint = "run.rds")
#' # after a crash:
#' fit <- corvath_resume("run.rds")
#' }
#' @md
NULL
