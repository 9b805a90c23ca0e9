// Affine LayerNorm kernel entries; each runs its codelet.

// Runs codelet LayerNormAffineF16 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_layer_norm_affine_f16,"ax",4
    .global vrk_stack_layer_norm_affine_f16
    .type vrk_stack_layer_norm_affine_f16, @function
vrk_stack_layer_norm_affine_f16:
    .native vrk_stack_layer_norm_affine_f16
    .word __runCodelet_LayerNormAffineF16
    br m10

// Runs codelet AddLayerNormAffineF16 on the command's buffers (the word after
// the name points at the codelet body). Inputs: residual shard, added shard,
// scale row (bias row behind it). The sum is written back into the residual
// shard in place, where the residual stream carries on, and then normalised
// into the output.
    .section .text.vrk_stack_add_layer_norm_affine_f16,"ax",4
    .global vrk_stack_add_layer_norm_affine_f16
    .type vrk_stack_add_layer_norm_affine_f16, @function
vrk_stack_add_layer_norm_affine_f16:
    .native vrk_stack_add_layer_norm_affine_f16
    .word __runCodelet_AddLayerNormAffineF16
    br m10
