// Residual add of FP16 row shards.

// out = a + b over FP16 values, split among the workers.
    .section .text.vrk_stack_add_f16,"ax",4
    .global vrk_stack_add_f16
    .type vrk_stack_add_f16, @function
vrk_stack_add_f16:
    .native vrk_stack_add_f16
    br m10
