// A static tile runtime of an older build: every routine and patch point of
// an unprofiled package, but no sampling routines or sample patch points.

    .section .text.vrk_stack_static_start,"ax",4
    .global vrk_stack_static_start
    .type vrk_stack_static_start, @function
vrk_stack_static_start:
    .native vrk_stack_static_start
    .global vrk_stack_static_program_address
vrk_stack_static_program_address:
    setzi m0, 0
    .global vrk_stack_static_worker_sync_context_base
vrk_stack_static_worker_sync_context_base:
    setzi m1, 0
    .global vrk_stack_static_worker_base
vrk_stack_static_worker_base:
    setzi m2, 0
    .global vrk_stack_static_prng_seed_base
vrk_stack_static_prng_seed_base:
    setzi m3, 0
    .global vrk_stack_static_host_staging_address
vrk_stack_static_host_staging_address:
    setzi m4, 0
    .global vrk_stack_static_completion_address
vrk_stack_static_completion_address:
    setzi m5, 0
    br m0

    .section .text.vrk_stack_static_complete,"ax",4
    .global vrk_stack_static_complete
vrk_stack_static_complete:
    .native vrk_stack_static_complete
    br m10

    .section .text.vrk_stack_static_host_run,"ax",4
    .global vrk_stack_static_host_run
vrk_stack_static_host_run:
    .native vrk_stack_static_host_run
    br m10

    .section .text.vrk_stack_static_repeat_call,"ax",4
    .global vrk_stack_static_repeat_call
vrk_stack_static_repeat_call:
    .native vrk_stack_static_repeat_call
    br m10

    .section .text.vrk_stack_static_worker_barrier,"ax",4
    .global vrk_stack_static_worker_barrier
vrk_stack_static_worker_barrier:
    .native vrk_stack_static_worker_barrier
    br m10

    .section .text.vrk_stack_static_exchange_compute_run,"ax",4
    .global vrk_stack_static_exchange_compute_run
vrk_stack_static_exchange_compute_run:
    .native vrk_stack_static_exchange_compute_run
    br m10

    .section .text.vrk_stack_static_template_patch,"ax",4
    .global vrk_stack_static_template_patch
vrk_stack_static_template_patch:
    .native vrk_stack_static_template_patch
    br m10

    .section .text.vrk_stack_static_sample_cycle,"ax",4
    .global vrk_stack_static_sample_cycle
vrk_stack_static_sample_cycle:
    .native vrk_stack_static_sample_cycle
    br m10

    .section .text.vrk_stack_static_sample_cycle_next,"ax",4
    .global vrk_stack_static_sample_cycle_next
vrk_stack_static_sample_cycle_next:
    .native vrk_stack_static_sample_cycle_next
    br m10
