# The resend queues of a DSM that is down: memory per queued change and the
# time to restore a long queue from the journal.
nimbrel_bench(router_queue LIBS lumbra_router)
