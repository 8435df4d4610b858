// The exports of the crypto API, its algorithm types and its libraries.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/asn1_decoder.h>
#include <orvek/crypto/acompress.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/aes.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/algapi.h>
#include <orvek/crypto/api.h>
#include <orvek/crypto/arc4.h>
#include <orvek/crypto/authenc.h>
#include <orvek/crypto/chacha.h>
#include <orvek/crypto/gf128mul.h>
#include <orvek/crypto/null.h>
#include <orvek/crypto/rng.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/export.h>
#include <orvek/mpi_ec.h>

namespace orvek {

// Crypto.
EXPORT_SYMBOL(acomp_request_alloc);
EXPORT_SYMBOL(acomp_request_free);
// The five typed instance registrations (aead, ahash, akcipher, shash and skcipher) are spread
// through the list by their prefixes, and the untyped crypto_register_instance stands beside them.
// A template module picks the one that matches the type it builds. On the way out there is one
// name for all of them, crypto_unregister_instance.
EXPORT_SYMBOL(aead_register_instance);
EXPORT_SYMBOL(ahash_register_instance);
EXPORT_SYMBOL(akcipher_register_instance);
EXPORT_SYMBOL(alg_test);
EXPORT_SYMBOL(crypto_aead_decrypt);
EXPORT_SYMBOL(crypto_aead_encrypt);
EXPORT_SYMBOL(crypto_aead_setauthsize);
EXPORT_SYMBOL(crypto_aead_setkey);
EXPORT_SYMBOL(crypto_aes_set_key);
EXPORT_SYMBOL(crypto_ahash_digest);
EXPORT_SYMBOL(crypto_ahash_final);
EXPORT_SYMBOL(crypto_ahash_finup);
EXPORT_SYMBOL(crypto_ahash_setkey);
// The encrypt and decrypt entries are whole operations on flat buffers. The prep and post entries
// are the two halves around such an operation, for a caller that runs its own step in between.
// Post must be given the result of that step even when it failed, because post also releases what
// prep set up.
EXPORT_SYMBOL(crypto_akcipher_sync_decrypt);
EXPORT_SYMBOL(crypto_akcipher_sync_encrypt);
EXPORT_SYMBOL(crypto_akcipher_sync_post);
EXPORT_SYMBOL(crypto_akcipher_sync_prep);
EXPORT_SYMBOL(crypto_alg_extsize);
EXPORT_SYMBOL(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_mod_lookup);
// This semaphore guards crypto_alg_list. A module that walks the exported list must hold it at
// least for reading, and one that changes the list must hold it for writing, or an algorithm can
// be linked or unlinked under the walk.
EXPORT_SYMBOL(crypto_alg_sem);
EXPORT_SYMBOL(crypto_alg_tested);
EXPORT_SYMBOL(crypto_alloc_acomp);
EXPORT_SYMBOL(crypto_alloc_acomp_node);
EXPORT_SYMBOL(crypto_alloc_aead);
EXPORT_SYMBOL(crypto_alloc_ahash);
EXPORT_SYMBOL(crypto_alloc_akcipher);
EXPORT_SYMBOL(crypto_alloc_base);
EXPORT_SYMBOL(crypto_alloc_rng);
EXPORT_SYMBOL(crypto_alloc_shash);
EXPORT_SYMBOL(crypto_alloc_skcipher);
EXPORT_SYMBOL(crypto_alloc_sync_skcipher);
// The entries run in name order with leading underscores left out of the comparison, so
// __crypto_alloc_tfm sits where crypto_alloc_tfm would. An underscore inside a name sorts before a
// letter, which puts crypto_alloc_tfm_node ahead of __crypto_alloc_tfmgfp. Keep to this when
// adding a name, so that a duplicate lands next to its twin and is seen.
EXPORT_SYMBOL(__crypto_alloc_tfm);
EXPORT_SYMBOL(crypto_alloc_tfm_node);
EXPORT_SYMBOL(__crypto_alloc_tfmgfp);
EXPORT_SYMBOL(crypto_attr_alg_name);
EXPORT_SYMBOL(crypto_authenc_extractkeys);
EXPORT_SYMBOL(crypto_chain);
EXPORT_SYMBOL(crypto_check_attr_type);
EXPORT_SYMBOL(crypto_clone_ahash);
EXPORT_SYMBOL(crypto_clone_shash);
EXPORT_SYMBOL(crypto_clone_tfm);
EXPORT_SYMBOL(crypto_create_tfm_node);
// The shared generator is exported as a variable. A user calls crypto_get_default_rng first, reads
// the variable only while it holds that reference, and ends with crypto_put_default_rng; before a
// successful get the pointer may be null.
EXPORT_SYMBOL(crypto_default_rng);
EXPORT_SYMBOL(crypto_del_default_rng);
// The request queue carries no lock of its own, so init, enqueue, enqueue_head and dequeue on one
// queue have to be serialised by the driver that owns it. The head variant puts a request back in
// front, for one that was taken off but could not be started.
EXPORT_SYMBOL(crypto_dequeue_request);
// The typed allocators above have no typed release entry beside them in this list. This one name
// serves the transforms of each type, so dropping it would leave modules able to allocate but not
// to free.
EXPORT_SYMBOL(crypto_destroy_tfm);
// Six grab entries, five typed and crypto_grab_spawn, are undone through this single drop. An
// instance has to drop the spawns it grabbed when it is freed, since a spawn ties it to the
// algorithm underneath.
EXPORT_SYMBOL(crypto_drop_spawn);
EXPORT_SYMBOL(crypto_enqueue_request);
EXPORT_SYMBOL(crypto_enqueue_request_head);
EXPORT_SYMBOL(crypto_find_alg);
// crypto_ft_tab and crypto_it_tab are data, not functions. Modules index them directly, so their
// element type and dimensions are part of the interface and must change together with the header
// and each user.
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_get_attr_type);
EXPORT_SYMBOL(crypto_get_default_null_skcipher);
EXPORT_SYMBOL(crypto_get_default_rng);
EXPORT_SYMBOL(crypto_grab_aead);
EXPORT_SYMBOL(crypto_grab_ahash);
EXPORT_SYMBOL(crypto_grab_akcipher);
EXPORT_SYMBOL(crypto_grab_shash);
EXPORT_SYMBOL(crypto_grab_skcipher);
EXPORT_SYMBOL(crypto_grab_spawn);
EXPORT_SYMBOL(crypto_has_ahash);
EXPORT_SYMBOL(crypto_has_alg);
EXPORT_SYMBOL(crypto_has_shash);
EXPORT_SYMBOL(crypto_has_skcipher);
EXPORT_SYMBOL(crypto_hash_alg_has_setkey);
// A walk starts with crypto_hash_walk_first, which gives the number of bytes mapped. The caller
// hashes them and passes its error code to this entry, which unmaps the piece and gives the next
// length. Zero ends the walk and a negative value is an error; leaving the loop early without this
// call would leave a piece mapped.
EXPORT_SYMBOL(crypto_hash_walk_done);
EXPORT_SYMBOL(crypto_hash_walk_first);
EXPORT_SYMBOL(crypto_inc);
EXPORT_SYMBOL(crypto_init_akcipher_ops_sig);
EXPORT_SYMBOL(crypto_init_queue);
EXPORT_SYMBOL(crypto_inst_setname);
EXPORT_SYMBOL(crypto_it_tab);
EXPORT_SYMBOL(crypto_larval_alloc);
EXPORT_SYMBOL(crypto_larval_kill);
EXPORT_SYMBOL(crypto_lookup_template);
EXPORT_SYMBOL(crypto_mod_get);
EXPORT_SYMBOL(crypto_mod_put);
EXPORT_SYMBOL(crypto_probing_notify);
EXPORT_SYMBOL(crypto_put_default_null_skcipher);
EXPORT_SYMBOL(crypto_put_default_rng);
// The register names from here to crypto_register_templates number 21, and the 21 unregister names
// further down match them one for one. Keep the two runs in step: a module that can register but
// not unregister could not be unloaded. The akcipher type has a single form but no plural one in
// either run.
EXPORT_SYMBOL(crypto_register_acomp);
EXPORT_SYMBOL(crypto_register_acomps);
EXPORT_SYMBOL(crypto_register_aead);
EXPORT_SYMBOL(crypto_register_aeads);
EXPORT_SYMBOL(crypto_register_ahash);
EXPORT_SYMBOL(crypto_register_ahashes);
EXPORT_SYMBOL(crypto_register_akcipher);
EXPORT_SYMBOL(crypto_register_alg);
EXPORT_SYMBOL(crypto_register_algs);
EXPORT_SYMBOL(crypto_register_instance);
EXPORT_SYMBOL(crypto_register_notifier);
EXPORT_SYMBOL(crypto_register_rng);
EXPORT_SYMBOL(crypto_register_rngs);
EXPORT_SYMBOL(crypto_register_scomp);
EXPORT_SYMBOL(crypto_register_scomps);
EXPORT_SYMBOL(crypto_register_shash);
EXPORT_SYMBOL(crypto_register_shashes);
EXPORT_SYMBOL(crypto_register_skcipher);
EXPORT_SYMBOL(crypto_register_skciphers);
EXPORT_SYMBOL(crypto_register_template);
EXPORT_SYMBOL(crypto_register_templates);
EXPORT_SYMBOL(crypto_remove_final);
EXPORT_SYMBOL(crypto_remove_spawns);
EXPORT_SYMBOL(crypto_req_done);
EXPORT_SYMBOL(crypto_rng_reset);
EXPORT_SYMBOL(crypto_shash_digest);
EXPORT_SYMBOL(crypto_shash_final);
EXPORT_SYMBOL(crypto_shash_finup);
EXPORT_SYMBOL(crypto_shash_setkey);
EXPORT_SYMBOL(crypto_shash_tfm_digest);
EXPORT_SYMBOL(crypto_shash_update);
EXPORT_SYMBOL(crypto_shoot_alg);
EXPORT_SYMBOL(crypto_skcipher_decrypt);
EXPORT_SYMBOL(crypto_skcipher_encrypt);
EXPORT_SYMBOL(crypto_skcipher_setkey);
EXPORT_SYMBOL(crypto_spawn_tfm);
EXPORT_SYMBOL(crypto_spawn_tfm2);
EXPORT_SYMBOL(crypto_type_has_alg);
EXPORT_SYMBOL(crypto_unregister_acomp);
EXPORT_SYMBOL(crypto_unregister_acomps);
EXPORT_SYMBOL(crypto_unregister_aead);
EXPORT_SYMBOL(crypto_unregister_aeads);
EXPORT_SYMBOL(crypto_unregister_ahash);
EXPORT_SYMBOL(crypto_unregister_ahashes);
EXPORT_SYMBOL(crypto_unregister_akcipher);
EXPORT_SYMBOL(crypto_unregister_alg);
EXPORT_SYMBOL(crypto_unregister_algs);
EXPORT_SYMBOL(crypto_unregister_instance);
EXPORT_SYMBOL(crypto_unregister_notifier);
EXPORT_SYMBOL(crypto_unregister_rng);
EXPORT_SYMBOL(crypto_unregister_rngs);
EXPORT_SYMBOL(crypto_unregister_scomp);
EXPORT_SYMBOL(crypto_unregister_scomps);
EXPORT_SYMBOL(crypto_unregister_shash);
EXPORT_SYMBOL(crypto_unregister_shashes);
EXPORT_SYMBOL(crypto_unregister_skcipher);
EXPORT_SYMBOL(crypto_unregister_skciphers);
EXPORT_SYMBOL(crypto_unregister_template);
EXPORT_SYMBOL(crypto_unregister_templates);
EXPORT_SYMBOL(crypto_wait_for_test);
EXPORT_SYMBOL(memcpy_sglist);
EXPORT_SYMBOL(scatterwalk_copychunks);
EXPORT_SYMBOL(scatterwalk_ffwd);
EXPORT_SYMBOL(scatterwalk_map_and_copy);
EXPORT_SYMBOL(shash_ahash_digest);
EXPORT_SYMBOL(shash_ahash_finup);
EXPORT_SYMBOL(shash_ahash_update);
EXPORT_SYMBOL(shash_free_singlespawn_instance);
EXPORT_SYMBOL(shash_register_instance);
EXPORT_SYMBOL(skcipher_alloc_instance_simple);
EXPORT_SYMBOL(skcipher_register_instance);
EXPORT_SYMBOL(skcipher_walk_aead_decrypt);
EXPORT_SYMBOL(skcipher_walk_aead_encrypt);
EXPORT_SYMBOL(skcipher_walk_async);
EXPORT_SYMBOL(skcipher_walk_complete);
// The argument is the number of bytes left unprocessed in the current step, or a negative error.
// With a 16-byte block and 100 bytes mapped, a cipher handles 96 and passes 4, and those 4 bytes
// come back in the next step.
EXPORT_SYMBOL(skcipher_walk_done);
EXPORT_SYMBOL(skcipher_walk_virt);

}  // namespace orvek
